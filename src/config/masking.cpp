#include "config/masking.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace quorvan::config {

bool is_secret_key(const std::string& key) {
  const std::string k = to_lower_ascii(key);
  auto ends_with = [&](const std::string& s) {
    return k.size() >= s.size() && k.compare(k.size() - s.size(), s.size(), s) == 0;
  };
  return k.find("secret") != std::string::npos || k.find("password") != std::string::npos ||
         k.find("api_key") != std::string::npos || k.find("apikey") != std::string::npos ||
         ends_with("key") || ends_with("_token") || k == "token" || k == "authorization" ||
         k == "cookie";
}

ordered_json mask_secrets(const ordered_json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, v] : value.items()) {
      if (is_secret_key(key) && v.is_string() && !v.get<std::string>().empty()) {
        out[key] = "********";
      } else {
        out[key] = mask_secrets(v);
      }
    }
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& v : value) out.push_back(mask_secrets(v));
    return out;
  }
  return value;
}

}  // namespace quorvan::config
