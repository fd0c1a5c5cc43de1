#include "context/runtime_info.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <future>

#include "config/config_manager.hpp"
#include "skill/platform.hpp"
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
  if (skill::on_search_path("python3")) return ask_interpreter("python3");
  return std::nullopt;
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
