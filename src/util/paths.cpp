/*
 * Computes per-user paths in two layouts, chosen at each call. Development mode puts
 * configuration, data and logs under ~/quorvan; packaged mode uses the XDG config, data and state
 * folders. Every getter resolves its Mode through resolve_mode, which reads the environment again
 * each time. Every getter ends up on get_home_dir, which prefers HOME and falls back to the
 * password database and throws when neither gives a folder.
 */
#include "util/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "util/resources.hpp"
#include "util/text.hpp"

namespace quorvan {
namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Because nullopt detects each time, a change to the environment between two calls can mix paths
// from both layouts.
bool resolve_mode(PathManager::Mode packaged) {
  return packaged.has_value() ? *packaged : PathManager::is_packaged_runtime();
}

// An XDG variable counts only when it holds an absolute path.
fs::path xdg_dir(const char* var, const fs::path& fallback_under_home) {
  std::string v = env_or_empty(var);
  // A relative value such as "cfg" is ignored, and the folder under home is used.
  if (!v.empty() && fs::path(v).is_absolute()) return fs::path(v);
  return PathManager::get_home_dir() / fallback_under_home;
}

fs::path os_config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config") / PathManager::APP_NAME;
}
fs::path os_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / PathManager::APP_NAME;
}
fs::path os_log_dir() {
  // In packaged mode the logs go to $XDG_STATE_HOME/quorvan/log, or else to
  // ~/.local/state/quorvan/log.
  return xdg_dir("XDG_STATE_HOME", ".local/state") / PathManager::APP_NAME / "log";
}

}  // namespace

fs::path user_cache_dir() {
  return xdg_dir("XDG_CACHE_HOME", ".cache") / PathManager::APP_NAME;
}

bool PathManager::is_packaged_runtime() {
  // The bundle variable wins even over QUORVAN_PACKAGED=0.
  if (!env_or_empty("QUORVAN_BUNDLE_DIR").empty()) return true;
  std::string v = env_or_empty("QUORVAN_PACKAGED");
  v = to_lower_ascii(v);
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  // Any other value, such as "maybe" or an empty one, falls through to the layout check.
  if (v == "0" || v == "off" || v == "no" || v == "false") return false;
  return is_installed_layout(executable_dir());
}

// The mode is ignored: home is the same in both layouts.
fs::path PathManager::get_home_dir(Mode) {
  std::string home = env_or_empty("HOME");
  if (home.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) throw std::runtime_error("Cannot determine the home directory");
  // lexically_normal removes "." and ".." parts and repeated separators without touching the disk.
  return fs::path(home).lexically_normal();
}

fs::path PathManager::get_project_root_dir(Mode packaged) {
  return resolve_mode(packaged) ? os_config_dir() : get_home_dir() / APP_NAME;
}

fs::path PathManager::get_config_file(Mode packaged) {
  return get_project_root_dir(packaged) / "config.json";
}

fs::path PathManager::get_data_dir(Mode packaged) {
  return resolve_mode(packaged) ? os_data_dir() : get_home_dir() / APP_NAME;
}

fs::path PathManager::get_workspace_dir(Mode p) {
  return get_data_dir(p) / "workspace";
}
fs::path PathManager::get_skills_dir(Mode p) {
  return get_data_dir(p) / "skills";
}
fs::path PathManager::get_db_dir(Mode p) {
  return get_data_dir(p) / "db";
}
fs::path PathManager::get_venv_dir(Mode p) {
  return get_data_dir(p) / ".venv";
}
fs::path PathManager::get_context_dir(Mode p) {
  return get_data_dir(p) / "context";
}

fs::path PathManager::get_logs_dir(Mode packaged) {
  bool pk = resolve_mode(packaged);
  // In development mode this gives ~/quorvan/logs.
  return pk ? os_log_dir() : get_project_root_dir(false) / "logs";
}

std::string PathManager::self_test_report() {
  std::ostringstream out;
  out << "[PathManager] self-test\n";
  out << "  detected_packaged_runtime: " << (is_packaged_runtime() ? "True" : "False") << "\n";
  // Both modes are forced, so only the first line of the report depends on detection.
  for (bool packaged : {false, true}) {
    out << "\n[" << (packaged ? "packaged" : "dev") << "]\n";
    const std::pair<const char*, fs::path> rows[] = {
        {"home_dir", get_home_dir(packaged)},
        {"project_root_dir", get_project_root_dir(packaged)},
        {"config_file", get_config_file(packaged)},
        {"workspace_dir", get_workspace_dir(packaged)},
        {"skills_dir", get_skills_dir(packaged)},
        {"db_dir", get_db_dir(packaged)},
        {"logs_dir", get_logs_dir(packaged)},
        {"venv_dir", get_venv_dir(packaged)},
    };
    for (const auto& [label, path] : rows) {
      std::string head = std::string("  ") + label + ":";
      // Pads labels to 20 columns: "  db_dir:" (9 characters) gets 11 spaces, and "
      // project_root_dir:" (19) gets one.
      if (head.size() < 20) head.resize(20, ' ');
      out << head << path.string() << "\n";
    }
  }
  return out.str();
}

}  // namespace quorvan
