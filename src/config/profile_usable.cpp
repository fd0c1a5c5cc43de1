#include "config/profile_usable.hpp"

#include "util/text.hpp"

namespace quorvan::config {

bool is_loopback_url(const std::string& url) {
  const std::string lower = to_lower_ascii(url);
  const auto scheme = lower.find("://");
  if (scheme == std::string::npos) return false;
  std::string host = lower.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.starts_with("[")) {
    host = host.substr(
        1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host == "localhost" || host == "::1" || host == "0.0.0.0") return true;
  // 127.0.0.0/8, written as four numbers.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool profile_usable(const LLMProfile& profile) {
  if (profile.api_key && !strip_whitespace(*profile.api_key).empty()) return true;
  if (profile.provider() == "local") return true;
  return profile.base_url && is_loopback_url(*profile.base_url);
}

}  // namespace quorvan::config
