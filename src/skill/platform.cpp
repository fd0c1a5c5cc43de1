/*
 * Implements the stateless platform helpers: path and text builders keyed by an OsFamily argument,
 * probes that ask the search path for bash or PowerShell, and the allow-list filter that decides
 * which environment variables a child process inherits. The allow-list table is the only shared
 * data: env_name_allowed reads it, and filter_env_by_whitelist applies it to each entry before the
 * secret check. script_extensions keeps its first result, so later PATHEXT changes are not seen
 * through it.
 */
#include "skill/platform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "util/path_lookup.hpp"
#include "util/process_secrets.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

// Entries ending in '*' are prefixes and the rest are exact names. Matching is case-sensitive,
// which is why both SYSTEMROOT and SystemRoot are listed.
constexpr std::string_view kEnvWhitelistPatterns[] = {
    "UV_*",
    "PIP_*",
    "QUORVAN_*",
    "HOME",
    "USER",
    "LOGNAME",
    "SHELL",
    "TERM",
    "USERPROFILE",
    "HOMEDRIVE",
    "HOMEPATH",
    "PATH",
    "PATHEXT",
    "PYTHONPATH",
    "VIRTUAL_ENV",
    "TMP",
    "TEMP",
    "TMPDIR",
    "XDG_RUNTIME_DIR",
    "LANG",
    "LC_ALL",
    "LC_CTYPE",
    "SYSTEMROOT",
    "SystemRoot",
    "SYSTEMDRIVE",
    "WINDIR",
    "COMSPEC",
    "APPDATA",
    "LOCALAPPDATA",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "NO_PROXY",
    "SSL_CERT_FILE",
    "CURL_CA_BUNDLE",
    "REQUESTS_CA_BUNDLE",
};
// Pins the table's size, so adding or removing a pattern means updating this count too.
static_assert(std::size(kEnvWhitelistPatterns) == 35);

}  // namespace

OsFamily host_family() {
#ifdef _WIN32
  return OsFamily::kWindows;
#else
  return OsFamily::kPosix;
#endif
}

fs::path venv_bin_dir(const fs::path& venv, OsFamily family) {
  return venv / (family == OsFamily::kWindows ? "Scripts" : "bin");
}

fs::path venv_python(const fs::path& venv, OsFamily family) {
  return venv_bin_dir(venv, family) / (family == OsFamily::kWindows ? "python.exe" : "python");
}

std::set<std::string> detect_script_extensions(std::optional<std::string> pathext,
                                               OsFamily family) {
  // Only a nullopt argument reads the process environment. An explicitly passed empty string
  // counts as unset and gets the ".sh" fallback.
  if (!pathext) {
    const char* value = std::getenv("PATHEXT");
    if (value) pathext = value;
  }
  std::set<std::string> extensions{".py"};
  if (!pathext || pathext->empty()) {
    extensions.insert(".sh");
    return extensions;
  }
  const char separator = family == OsFamily::kWindows ? ';' : ':';
  std::size_t start = 0;
  // The <= lets an empty last field after a trailing separator be visited. For example
  // ".COM;.BAT;" on Windows yields ".com", ".bat" and "", only ".bat" is added, and start ends at
  // 11 for size 10.
  while (start <= pathext->size()) {
    std::size_t end = pathext->find(separator, start);
    if (end == std::string::npos) end = pathext->size();
    std::string entry = pathext->substr(start, end - start);
    std::transform(entry.begin(), entry.end(), entry.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Other PATHEXT entries, such as .exe or .com, are ignored.
    if (entry == ".bat" || entry == ".cmd" || entry == ".ps1") extensions.insert(entry);
    start = end + 1;
  }
  return extensions;
}

const std::set<std::string>& script_extensions() {
  // A function-local static, so it is initialised once, even with concurrent first callers.
  static const std::set<std::string> extensions = detect_script_extensions();
  return extensions;
}

bool chmod_executable(const fs::path& path) {
  // Windows has no mode bits here, so it reports success without touching the file.
  if (host_family() == OsFamily::kWindows) return true;
  // Any chmod failure, such as a missing file, returns false.
  return ::chmod(path.c_str(), 0755) == 0;
}

bool on_search_path(std::string_view program) {
  return find_on_path(program).has_value();
}

bool has_bash() {
  return on_search_path("bash");
}

bool has_powershell() {
  return on_search_path("pwsh") || on_search_path("powershell");
}

bool env_name_allowed(std::string_view name) {
  for (std::string_view pattern : kEnvWhitelistPatterns) {
    if (pattern.ends_with('*')) {
      // "UV_*" becomes the prefix "UV_", so "UV_CACHE_DIR" passes, and so does "UV_" itself.
      if (name.starts_with(pattern.substr(0, pattern.size() - 1))) return true;
    } else if (name == pattern) {
      return true;
    }
  }
  return false;
}

EnvMap filter_env_by_whitelist(const std::optional<EnvMap>& source) {
  // Binding by const reference also keeps a temporary returned by current_environment alive for
  // the loop.
  const EnvMap& from = source ? *source : quorvan::current_environment();
  EnvMap out;
  for (const auto& [name, value] : from) {
    // Allowed names may still carry credentials (QUORVAN_API_KEY, a proxy URL
    // with a password): those pass only when the configuration's `env` names
    // them, which the callers lay over this map.
    if (env_name_allowed(name) && !is_secret_env_entry(name, value)) out.emplace(name, value);
  }
  return out;
}

fs::path pip_shim_path(const fs::path& bin_dir, OsFamily family) {
  return bin_dir / (family == OsFamily::kWindows ? "pip.bat" : "pip");
}

std::string pip_shim_content(const std::string& python, OsFamily family) {
  if (family == OsFamily::kWindows) return "@echo off\n\"" + python + "\" -m pip %*\n";
  // Quoting the interpreter path keeps paths with spaces whole. %* and "$@" forward every
  // argument, and exec replaces the shell with Python.
  return "#!/bin/sh\nexec \"" + python + "\" -m pip \"$@\"\n";
}

std::string background_hint() {
  // Only bash being on PATH decides this, not the host family, so a Windows host with bash gets
  // the nohup form.
  return has_bash() ? "nohup ... &" : "start /b ...";
}

std::string uv_install_hint() {
  if (has_powershell()) {
    return "powershell -c \"irm https://astral.sh/uv/install.ps1 | iex\"";
  }
  return "curl -LsSf https://astral.sh/uv/install.sh | sh";
}

std::string decode_child_output(std::string_view bytes) {
  return utf8_sanitize(bytes);
}

}  // namespace quorvan::skill
