// What the settings panel shows, computed from plain configuration data: the
// flattened key paths and their categories, field titles and kinds, the
// conversion of an edited text back to a stored value, and size texts. No
// widgets here.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::gui {

// One scalar setting of the configuration (text, whole number, decimal
// number or boolean) under its dotted key path.
struct FlatSetting {
  std::string key_path;
  ordered_json value;
};

// Every scalar below `data`, in document order, skipping the whole
// `llm.profiles` subtree, lists and nulls.
std::vector<FlatSetting> flatten_settings(const ordered_json& data);

// "llm", "skills", "storage", "advanced" or "general" for a key path.
std::string category_for_key(const std::string& key_path);

// The categories the panel offers for these settings, in order: "general"
// and "llm" when at least one key path falls into them, and "raw" always.
std::vector<std::string> shown_categories(const std::vector<FlatSetting>& settings);

// The title of a field named by the last part of its key path.
std::string field_title(const std::string& part);

// Sets `value` at the dotted `key_path` below `root`, replacing missing or
// non-object steps on the way by empty objects.
void assign_key_path(ordered_json& root, const std::string& key_path, const ordered_json& value);

// Whether a key path holds a secret (shown as a password field): its last
// part contains "api_key" or has the word "token" ("github_token").
bool is_secret_setting(const std::string& key_path);

// The value an edited text stands for, given the value the field held: a
// whole number or a decimal number is parsed as such, anything else becomes
// text; a null field left empty stays null. An unparsable number gives the
// message "Invalid integer for <key_path>: <text>" (or "Invalid float ...").
std::variant<ordered_json, std::string> convert_setting_text(const std::string& key_path,
                                                             const ordered_json& current,
                                                             const std::string& text);

// A value as its field shows it: text as is, numbers and booleans in JSON
// form, null as empty text.
std::string setting_display_text(const ordered_json& value);

// "512.0 B", "1.5 KB", ... "2.0 TB": one decimal, the first unit under which
// the value stays below 1024.
std::string format_size(std::uintmax_t bytes);

// `text` with every occurrence of `secret` replaced by "********" (nothing
// replaced for an empty secret).
std::string redact(std::string text, const std::string& secret);
// `text` with every secret value of `data` (texts under keys such as
// "api_key", "app_secret" or "GITHUB_TOKEN") replaced by "********".
std::string redact_secrets(std::string text, const ordered_json& data);

}  // namespace quorvan::gui
