#include "config/merge.hpp"

namespace quorvan::config {

ordered_json merge_configs(const ordered_json& base, const ordered_json& overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay.is_null() ? base : overlay;
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : base.items()) {
    auto it = overlay.find(key);
    if (it == overlay.end()) {
      out[key] = value;
    } else if (value.is_object() && it->is_object()) {
      out[key] = merge_configs(value, *it);
    } else {
      out[key] = *it;
    }
  }
  for (const auto& [key, value] : overlay.items()) {
    if (!base.contains(key)) out[key] = value;
  }
  return out;
}

ordered_json merge_template_defaults(const ordered_json& tmpl, const ordered_json& user) {
  // "User value kept, missing keys from the template" is the same walk with
  // the user mapping as the overlay.
  return merge_configs(tmpl, user);
}

}  // namespace quorvan::config
