/*
 * Compares the stored configuration with the object about to replace it and lists what would be
 * lost, as dotted paths. raw_save_losses returns nothing for a non-object `before`, and walk
 * recurses through objects that exist on both sides.
 */
#include "gui/settings/raw_save_check.hpp"

#include "util/text.hpp"

namespace quorvan::gui {

namespace {

bool is_secret_key(const std::string& key) {
  const std::string lower = to_lower_ascii(key);
  // A case-insensitive substring test, so "max_tokens" also counts; holds_text then keeps a
  // numeric value like that one from being reported.
  for (const char* word : {"api_key", "secret", "token", "password"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool holds_text(const ordered_json& value) {
  return value.is_string() && !value.get<std::string>().empty();
}

void walk(const ordered_json& before, const ordered_json& after, const std::string& prefix,
          std::vector<std::string>& out) {
  for (const auto& [key, value] : before.items()) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    // A key missing from `after` is reported at its own level. Only "llm" and "llm.profiles" are
    // walked against an empty object, so dropping an llm section with profiles a and b reports
    // "llm.profiles.a" and "llm.profiles.b".
    if (!after.is_object() || !after.contains(key)) {
      // A model profile is named on its own even when its section goes.
      if (value.is_object() && (path == "llm" || path == "llm.profiles")) {
        walk(value, ordered_json::object(), path, out);
      } else {
        out.push_back(path);
      }
      continue;
    }
    const ordered_json& next = after[key];
    if (value.is_object() && next.is_object()) {
      walk(value, next, path, out);
    } else if (is_secret_key(key) && holds_text(value) && !holds_text(next)) {
      out.push_back(path);
    }
  }
}

}  // namespace

std::vector<std::string> raw_save_losses(const ordered_json& before, const ordered_json& after) {
  std::vector<std::string> out;
  if (!before.is_object()) return out;
  walk(before, after, "", out);
  return out;
}

}  // namespace quorvan::gui
