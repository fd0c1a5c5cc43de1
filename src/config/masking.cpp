#include "config/masking.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace quorvan::config {
namespace {

bool empty_value(const ordered_json& value) {
  return value.is_null() || value.is_boolean() ||
         (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Masks a whole value (empty values and switches stay as they are: nothing to
// hide, and "not set" remains visible).
ordered_json masked(const ordered_json& value) {
  return empty_value(value) ? value : ordered_json(MASKED_VALUE);
}

// Every non-empty leaf masked, the names of objects kept.
ordered_json mask_leaves(const ordered_json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, item] : value.items()) out[key] = mask_leaves(item);
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(mask_leaves(item));
    return out;
  }
  return masked(value);
}

ordered_json mask_below(const ordered_json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, item] : value.items()) {
      if (is_secret_key(key)) {
        out[key] = masked(item);
      } else if (is_masked_section(key)) {
        out[key] = mask_leaves(item);
      } else {
        out[key] = mask_below(item);
      }
    }
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(mask_below(item));
    return out;
  }
  if (value.is_string()) return strip_url_userinfo(value.get_ref<const std::string&>());
  return value;
}

}  // namespace

bool is_secret_key(const std::string& key) {
  const std::string k = to_lower_ascii(key);
  auto ends_with = [&](const std::string& s) {
    return k.size() >= s.size() && k.compare(k.size() - s.size(), s.size(), s) == 0;
  };
  return k.find("secret") != std::string::npos || k.find("password") != std::string::npos ||
         k.find("passwd") != std::string::npos || k.find("api_key") != std::string::npos ||
         k.find("apikey") != std::string::npos || k.find("api-key") != std::string::npos ||
         k.find("credential") != std::string::npos || ends_with("key") || ends_with("_token") ||
         ends_with("-token") || k == "token" || k == "authorization" ||
         k == "proxy-authorization" || k == "cookie";
}

bool is_masked_section(const std::string& key) {
  const std::string k = to_lower_ascii(key);
  return k == "extra_headers" || k == "headers" || k == "env";
}

ordered_json mask_secrets(const ordered_json& value) {
  return mask_below(value);
}

ordered_json mask_secrets_at(const std::vector<std::string>& path, const ordered_json& value) {
  for (const auto& key : path) {
    if (is_secret_key(key)) return masked(value);
    if (is_masked_section(key)) return mask_leaves(value);
  }
  return mask_below(value);
}

}  // namespace quorvan::config
