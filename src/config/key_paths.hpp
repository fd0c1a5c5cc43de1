// Dotted key paths of the configuration ("llm.profiles.default.api_key") and
// the rules `ConfigManager::update` applies with them. Which keys exist is
// read from the user configuration's JSON Schema: a key listed under an
// object's "properties" is a setting; an object whose "additionalProperties"
// is a schema (`llm.profiles`, `env`, `extra_headers`) takes any name; an
// object schema with neither (`extra_body`) takes anything below it.
#pragma once

#include <string>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::config {

// "a.b.c" -> {"a", "b", "c"}; throws ConfigError for an empty path or an
// empty part ("a..b", ".a").
std::vector<std::string> split_key_path(const std::string& key_path);
std::string join_key_path(const std::vector<std::string>& parts, std::size_t count);

// Refuses (ConfigError) the first key of `path`, or of an object `value` set
// there, that the schema does not know, naming the nearest known key:
// "unknown key 'lllm' (did you mean 'llm'?)".
void check_known_keys(const ordered_json& schema, const std::vector<std::string>& path,
                      const ordered_json& value);

// The known key closest to `key` by edit distance (ties: the first listed);
// "" when `known` is empty.
std::string nearest_key(const std::string& key, const std::vector<std::string>& known);

// Applies one change to a mapping as `update` does: missing or non-object
// parents become objects; an object value is merged into an object already
// there (recursively; keys not given keep their values); any other value
// replaces. A null value clears: where the schema allows null it is stored,
// elsewhere the key is removed so that its default applies again.
void apply_change(ordered_json& root, const ordered_json& schema,
                  const std::vector<std::string>& path, const ordered_json& value);

// True when `stored` holds what a change with `given` asked for: equal
// scalars and arrays (numbers compared by value), every non-null key of an
// object present and held. A null (cleared) key is held by an absent or
// null value, or by any value (a default) unless `cleared_is_empty`.
bool holds(const ordered_json* stored, const ordered_json& given, bool cleared_is_empty);

// The value at `path`, or nullptr.
const ordered_json* find_at(const ordered_json& root, const std::vector<std::string>& path);

}  // namespace quorvan::config
