#include "util/process_secrets.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/subprocess.hpp"

extern char** environ;

namespace quorvan {

bool is_secret_env_entry(std::string_view name, std::string_view value) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (std::string_view word : {"KEY", "SECRET", "TOKEN", "PASSWORD", "PASSWD", "CREDENTIAL"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  if (upper.ends_with("_PROXY") || upper == "PROXY") {
    // scheme://user:password@host
    auto scheme = value.find("://");
    std::string_view rest = scheme == std::string_view::npos ? value : value.substr(scheme + 3);
    auto at = rest.find('@');
    return at != std::string_view::npos && rest.substr(0, at).find('/') == std::string_view::npos;
  }
  return false;
}

int protect_process() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  become_child_subreaper();
  // The strings the process started with; setenv below replaces the entries
  // of `environ` with copies, after which the originals can be blanked.
  std::vector<std::pair<std::string, char*>> secrets;
  for (char** entry = environ; entry && *entry; ++entry) {
    char* eq = std::strchr(*entry, '=');
    if (!eq) continue;
    std::string_view name(*entry, static_cast<std::size_t>(eq - *entry));
    if (is_secret_env_entry(name, eq + 1)) secrets.emplace_back(std::string(name), eq + 1);
  }
  int count = 0;
  for (auto& [name, value] : secrets) {
    std::string copy(value);
    if (::setenv(name.c_str(), copy.c_str(), 1) != 0) continue;
    // An entry an earlier setenv made may be handed back as it is (the C
    // library reuses a "name=value" string it allocated before), so the old
    // storage is still the live value: leave it. Such entries are not in the
    // initial block anyway.
    if (::getenv(name.c_str()) == value) continue;
    std::memset(value, 0, std::strlen(value));
    ++count;
  }
  return count;
}

}  // namespace quorvan
