/*
 * Reads and edits a JSON configuration by dotted key path, guided by a JSON Schema. Keys are
 * matched against the schema's properties and additionalProperties, following local
 * "#/definitions/" references. A key the schema closes off is refused with a ConfigError that
 * suggests the nearest known sibling. check_known_keys validates a path and the keys nested in a
 * new value. apply_change writes the value: it deep-merges objects, and turns null into a stored
 * null or a removed key depending on the schema's type. holds and find_at test whether a stored
 * document reflects a change.
 */
#include "config/key_paths.hpp"

#include <algorithm>

#include "config/config_models.hpp"

namespace quorvan::config {
namespace {

// The schema node a "$ref" points to ("#/definitions/<name>"), else `node`.
const ordered_json& resolve(const ordered_json& root, const ordered_json& node) {
  // Follows references repeatedly, so a definition that is itself a $ref is resolved too. Any
  // other $ref form, or a name missing from definitions, leaves node as given.
  if (!node.is_object()) return node;
  auto ref = node.find("$ref");
  if (ref == node.end() || !ref->is_string()) return node;
  const std::string text = ref->get<std::string>();
  const std::string prefix = "#/definitions/";
  if (text.rfind(prefix, 0) != 0) return node;
  auto defs = root.find("definitions");
  if (defs == root.end() || !defs->is_object()) return node;
  auto it = defs->find(text.substr(prefix.size()));
  return it == defs->end() ? node : resolve(root, *it);
}

// An empty schema object with neither properties nor additionalProperties. child_schema treats it
// as accepting every key with an unconstrained value.
const ordered_json& free_node() {
  static const ordered_json empty = ordered_json::object();
  return empty;
}

// The schema of `key` below `node`; nullptr when `node` does not know it.
const ordered_json* child_schema(const ordered_json& root, const ordered_json& node,
                                 const std::string& key) {
  const ordered_json& n = resolve(root, node);
  // A non-object schema, such as the boolean true, constrains nothing, so any key is accepted.
  if (!n.is_object()) return &free_node();
  auto props = n.find("properties");
  if (props != n.end() && props->is_object()) {
    if (auto it = props->find(key); it != props->end()) return &resolve(root, *it);
  }
  // Keys outside properties are governed by additionalProperties. A schema object applies to them,
  // true allows them freely, and false refuses them.
  auto extra = n.find("additionalProperties");
  if (extra != n.end()) {
    if (extra->is_object()) return &resolve(root, *extra);
    if (extra->is_boolean()) return extra->get<bool>() ? &free_node() : nullptr;
  }
  // An object without a list of keys takes any key.
  if (props == n.end()) return &free_node();
  // A schema that lists properties and has no additionalProperties is closed, so an unlisted key
  // is unknown.
  return nullptr;
}

// Returns only the names under properties, in schema order. These are the candidates for the
// did-you-mean hint, so keys admitted through additionalProperties are never suggested.
std::vector<std::string> known_keys(const ordered_json& root, const ordered_json& node) {
  std::vector<std::string> keys;
  const ordered_json& n = resolve(root, node);
  if (!n.is_object()) return keys;
  auto props = n.find("properties");
  if (props == n.end() || !props->is_object()) return keys;
  for (const auto& [key, _] : props->items()) keys.push_back(key);
  return keys;
}

// type may be a single name or an array; ["string", "null"] allows null. A schema without type,
// such as free_node, does not.
bool allows_null(const ordered_json& node) {
  auto type = node.find("type");
  if (type == node.end()) return false;
  if (type->is_string()) return type->get<std::string>() == "null";
  if (type->is_array()) {
    return std::find(type->begin(), type->end(), ordered_json("null")) != type->end();
  }
  return false;
}

[[noreturn]] void refuse_unknown(const ordered_json& root, const ordered_json& parent,
                                 const std::string& where, const std::string& key) {
  // where is the full dotted path shown to the user, while key is only its last part, compared
  // against the sibling names.
  std::string text = "unknown key '" + where + "'";
  std::string near = nearest_key(key, known_keys(root, parent));
  if (!near.empty()) text += " (did you mean '" + near + "'?)";
  throw ConfigError(text);
}

// Recurses into nested objects, so under a closed schema {"retrieval": {"topk": 3}} given at
// "skills" is refused at "skills.retrieval.topk". Arrays and scalars are not inspected.
void check_value_keys(const ordered_json& root, const ordered_json& node, const std::string& where,
                      const ordered_json& value) {
  if (!value.is_object()) return;
  for (const auto& [key, child] : value.items()) {
    const std::string path = where + "." + key;
    const ordered_json* schema = child_schema(root, node, key);
    if (!schema) refuse_unknown(root, node, path, key);
    check_value_keys(root, *schema, path, child);
  }
}

// Null means clear. It is kept as an explicit null only where the schema admits null; otherwise
// the key is removed.
void clear_or_store_null(ordered_json& parent, const std::string& key, const ordered_json& node) {
  if (allows_null(node)) {
    parent[key] = nullptr;
  } else {
    parent.erase(key);
  }
}

// Deep merge: objects present on both sides merge recursively, and everything else, arrays
// included, replaces the stored value whole. Keys the schema does not know are merged under
// free_node, so a null on them removes the key.
void merge_into(ordered_json& target, const ordered_json& root, const ordered_json& node,
                const ordered_json& given) {
  for (const auto& [key, value] : given.items()) {
    const ordered_json* schema = child_schema(root, node, key);
    const ordered_json& child = schema ? *schema : free_node();
    if (value.is_null()) {
      clear_or_store_null(target, key, child);
    } else if (value.is_object() && target.contains(key) && target[key].is_object()) {
      merge_into(target[key], root, child, value);
    } else {
      target[key] = value;
    }
  }
}

}  // namespace

// Every segment must be non-empty, so "a..b", ".a", "a." and "" all throw.
// "skills.execution.timeout_sec" gives three parts. The result is never empty.
std::vector<std::string> split_key_path(const std::string& key_path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key_path.find('.', start);
    parts.push_back(key_path.substr(start, dot == std::string::npos ? dot : dot - start));
    if (parts.back().empty()) throw ConfigError("invalid key path '" + key_path + "'");
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Joins the first count parts. A count past the size joins them all, and 0 gives "".
std::string join_key_path(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

std::string nearest_key(const std::string& key, const std::vector<std::string>& known) {
  // Edit distance with adjacent transpositions (a swapped pair is one typo).
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        // A swapped adjacent pair costs one edit, so "mdoel" against "model" scores 1 here instead
        // of 2.
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.size()][b.size()];
  };
  // The smallest distance wins, and ties go to the earlier candidate. There is no cutoff, so some
  // key is returned whenever known is non-empty, and "" only when it is empty.
  std::string best;
  std::size_t best_distance = 0;
  for (const auto& candidate : known) {
    std::size_t dist = distance(key, candidate);
    if (best.empty() || dist < best_distance) {
      best = candidate;
      best_distance = dist;
    }
  }
  return best;
}

// Walks the path through the schema and refuses at the first unknown step, naming the path up to
// that step. With a schema listing profiles, "llm.profilez" yields "unknown key 'llm.profilez'
// (did you mean 'profiles'?)". Then the keys nested in value are checked.
void check_known_keys(const ordered_json& schema, const std::vector<std::string>& path,
                      const ordered_json& value) {
  const ordered_json* node = &schema;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const ordered_json* child = child_schema(schema, *node, path[i]);
    if (!child) refuse_unknown(schema, *node, join_key_path(path, i + 1), path[i]);
    node = child;
  }
  check_value_keys(schema, *node, join_key_path(path, path.size()), value);
}

// path must be non-empty, which split_key_path guarantees. Missing intermediate steps are created
// as objects, and any non-object value standing at one is replaced by an object. Schema nodes are
// followed alongside, with free_node used for unknown keys.
void apply_change(ordered_json& root, const ordered_json& schema,
                  const std::vector<std::string>& path, const ordered_json& value) {
  if (!root.is_object()) root = ordered_json::object();
  ordered_json* target = &root;
  const ordered_json* node = &schema;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    ordered_json& next = (*target)[path[i]];
    if (!next.is_object()) next = ordered_json::object();
    target = &next;
    const ordered_json* child = child_schema(schema, *node, path[i]);
    node = child ? child : &free_node();
  }
  const std::string& key = path.back();
  const ordered_json* child = child_schema(schema, *node, key);
  const ordered_json& leaf = child ? *child : free_node();
  if (value.is_null()) {
    clear_or_store_null(*target, key, leaf);
  } else if (value.is_object() && target->contains(key) && (*target)[key].is_object()) {
    merge_into((*target)[key], schema, leaf, value);
  } else if (value.is_object()) {
    // Nothing to merge into: the object as given, without its cleared keys.
    ordered_json fresh = ordered_json::object();
    merge_into(fresh, schema, leaf, value);
    (*target)[key] = std::move(fresh);
  } else {
    (*target)[key] = value;
  }
}

// Tests whether stored reflects given. For objects, only the keys in given are checked, so extra
// stored keys do not matter; other values must be equal. A given null always holds unless
// cleared_is_empty is set, in which case the stored value must be missing or null.
bool holds(const ordered_json* stored, const ordered_json& given, bool cleared_is_empty) {
  if (given.is_null()) return !cleared_is_empty || !stored || stored->is_null();
  if (!stored) return false;
  if (given.is_object()) {
    if (!stored->is_object()) return false;
    for (const auto& [key, value] : given.items()) {
      auto it = stored->find(key);
      if (!holds(it == stored->end() ? nullptr : &*it, value, cleared_is_empty)) return false;
    }
    return true;
  }
  return *stored == given;
}

// Returns null when a step is missing or passes through a non-object. An empty path returns root
// itself.
const ordered_json* find_at(const ordered_json& root, const std::vector<std::string>& path) {
  const ordered_json* node = &root;
  for (const auto& key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

}  // namespace quorvan::config
