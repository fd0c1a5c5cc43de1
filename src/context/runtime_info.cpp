#include "context/runtime_info.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>

#include "config/config_manager.hpp"
#include "skill/platform.hpp"
#include "util/json_util.hpp"
#include "util/path_lookup.hpp"
#include "util/paths.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"

namespace quorvan::context {

namespace {

// The version number of "Python 3.12.1" (first line), or nullopt.
std::optional<std::string> parse_version_answer(const std::string& text) {
  std::string line = trim_ascii(text.substr(0, text.find('\n')));
  const std::string prefix = "Python ";
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  std::string version = trim_ascii(line.substr(prefix.size()));
  if (version.empty()) return std::nullopt;
  return version;
}

std::optional<std::string> ask_interpreter(const std::string& program) {
  try {
    SubprocessOptions options;
    options.timeout = std::chrono::seconds(5);
    options.merge_stderr = true;  // old interpreters answer on standard error
    SubprocessResult result = run_subprocess({program, "--version"}, options);
    if (!result.ok()) return std::nullopt;
    return parse_version_answer(result.stdout_text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_pyvenv_cfg(const std::filesystem::path& venv) {
  std::ifstream in(venv / "pyvenv.cfg");
  if (!in) return std::nullopt;
  std::optional<std::string> version, version_info;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim_ascii(line.substr(0, eq));
    std::string value = trim_ascii(line.substr(eq + 1));
    if (value.empty()) continue;
    if (key == "version_info") version_info = value;
    if (key == "version") version = value;
  }
  return version_info ? version_info : version;
}

// The answer of the interpreter found on PATH is kept for a day in the cache
// folder, with the file's path, size and time: asking it through a version
// manager's shim takes longer than the rest of a short run. A different file,
// or a changed one, is asked again.
constexpr std::chrono::hours kVersionCacheLifetime{24};

struct InterpreterStamp {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string pyenv_version;  // the shim's choice when set in the environment
};

std::optional<InterpreterStamp> stamp_of(const std::filesystem::path& program) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) return std::nullopt;
  InterpreterStamp stamp;
  stamp.path = std::filesystem::absolute(program).string();
  stamp.size = static_cast<std::int64_t>(info.st_size);
  stamp.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                   static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  if (const char* chosen = std::getenv("PYENV_VERSION")) stamp.pyenv_version = chosen;
  return stamp;
}

std::filesystem::path version_cache_file() {
  return user_cache_dir() / "python-version.json";
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> cached_version(const InterpreterStamp& stamp) {
  try {
    const ordered_json cached = read_json_file(version_cache_file());
    const std::int64_t age = now_seconds() - cached.at("asked_at").get<std::int64_t>();
    if (age < 0 || age > std::chrono::seconds(kVersionCacheLifetime).count()) return std::nullopt;
    if (cached.at("interpreter").get<std::string>() != stamp.path ||
        cached.at("size").get<std::int64_t>() != stamp.size ||
        cached.at("mtime_ns").get<std::int64_t>() != stamp.mtime_ns ||
        cached.value("pyenv_version", std::string()) != stamp.pyenv_version) {
      return std::nullopt;
    }
    auto version = cached.at("version").get<std::string>();
    if (version.empty()) return std::nullopt;
    return version;
  } catch (const std::exception&) {
    return std::nullopt;  // missing or unreadable: ask
  }
}

void remember_version(const InterpreterStamp& stamp, const std::string& version) {
  try {
    ordered_json entry = {{"interpreter", stamp.path},  {"size", stamp.size},
                          {"mtime_ns", stamp.mtime_ns}, {"pyenv_version", stamp.pyenv_version},
                          {"version", version},         {"asked_at", now_seconds()}};
    std::filesystem::create_directories(version_cache_file().parent_path());
    write_json_file(version_cache_file(), entry);
  } catch (const std::exception&) {
    // An unwritable cache only means asking again next time.
  }
}

std::optional<std::string> ask_search_path_python() {
  const auto python = find_on_path("python3");
  if (!python) return std::nullopt;
  const auto stamp = stamp_of(*python);
  if (stamp) {
    if (auto version = cached_version(*stamp)) return version;
  }
  auto version = ask_interpreter(python->string());
  if (version && stamp) remember_version(*stamp, *version);
  return version;
}

}  // namespace

std::string os_display_name() {
  struct utsname info {};
  if (uname(&info) != 0) return "unknown";
  std::string name = info.sysname;
  return name == "Darwin" ? "macOS" : name;
}

std::string machine_name() {
  struct utsname info {};
  if (uname(&info) != 0) return "unknown";
  return info.machine;
}

std::optional<std::string> probe_python_version(const std::filesystem::path& venv) {
  std::error_code ec;
  const auto python = skill::venv_python(venv);
  if (std::filesystem::exists(python, ec)) {
    if (auto version = read_pyvenv_cfg(venv)) return version;
    if (auto version = ask_interpreter(python.string())) return version;
  }
  return ask_search_path_python();
}

namespace {

// The one probe of this process, started by whichever of the two functions
// below runs first. The venv folder is read from the configuration here, on
// the caller's thread; the probe thread only runs the interpreter.
const std::shared_future<std::string>& python_version_probe() {
  static const std::shared_future<std::string> probe = [] {
    std::filesystem::path venv;
    if (g_config.is_loaded() && g_config.paths()->venv_dir) {
      venv = *g_config.paths()->venv_dir;
    } else {
      venv = PathManager::get_venv_dir();
    }
    return std::async(std::launch::async,
                      [venv] { return probe_python_version(venv).value_or("unknown"); })
        .share();
  }();
  return probe;
}

}  // namespace

void prefetch_skill_python_version() {
  python_version_probe();
}

const std::string& skill_python_version() {
  return python_version_probe().get();
}

}  // namespace quorvan::context
