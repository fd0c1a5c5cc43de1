// Dependency entries of skills and the errors of scripts: parsing entries
// ("pip:httpx>=0.24", "py:yaml", "cli:ffmpeg", "numpy"), checking which are
// missing from the sandbox's environment, and recognising error texts that
// name a missing module.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "util/cancel.hpp"

namespace quorvan::skill {

enum class DependencyKind { kPython, kCli, kNone };

struct DependencyEntry {
  DependencyKind kind = DependencyKind::kNone;
  std::string name;     // what is checked: module/distribution or program name
  std::string install;  // what an installer is given
};

// The requirement cut before the first of [ = < > ! ~, trimmed:
// "httpx[http2]>=0.24" -> "httpx".
std::string strip_version_extras(std::string_view requirement);

// "cli:" tool, "pip:" requirement, "py:" module (prefixes in any case, the
// rest trimmed), or a bare requirement; a bare "ffmpeg" is a command-line
// tool. Blank entries and entries whose cut name is empty are kind kNone.
DependencyEntry parse_dependency(std::string_view entry);

// Dependency entries sorted by what installs them: the install forms of the
// Python entries, and the names of the command-line tools (never handed to
// a package installer). Entries of kind kNone are dropped.
struct DependencyKinds {
  std::vector<std::string> python_packages;
  std::vector<std::string> cli_tools;
};
DependencyKinds split_dependencies(const std::vector<std::string>& entries);

// Answers "is this package or module installed?" for one Python interpreter
// by asking that interpreter (its import system, then its installed
// distributions). Positive answers are cached for the object's lifetime;
// negative ones are asked again, since installations add packages.
// Thread-safe.
class PythonPackageProbe {
 public:
  explicit PythonPackageProbe(std::filesystem::path python);

  const std::filesystem::path& python() const { return python_; }

  bool is_installed(const std::string& name, const CancelToken& cancel = {});
  // The names of `names` that are not installed, asked in one interpreter run.
  // Throws std::runtime_error when the interpreter cannot be run, Cancelled
  // when `cancel` fires meanwhile.
  std::set<std::string> missing(const std::vector<std::string>& names,
                                const CancelToken& cancel = {});

 private:
  std::filesystem::path python_;
  std::mutex mutex_;
  std::set<std::string> installed_;
};

// Is `program` an executable on PATH?
using CliCheck = std::function<bool(const std::string& program)>;

// The entries, as written and in their order, whose dependency is missing:
// "cli" entries when no such executable is on PATH, "python" entries when the
// probe does not find them. Entries of kind kNone are skipped.
std::vector<std::string> check_missing_dependencies(const std::vector<std::string>& entries,
                                                    PythonPackageProbe& probe,
                                                    const CliCheck& cli_available = {},
                                                    const CancelToken& cancel = {});

// The top-level name of the module an error text says is missing
// ("No module named 'foo.bar'" -> "foo"), or nullopt.
std::optional<std::string> extract_missing_module_from_error(std::string_view error_text);

struct PythonSyntaxError {
  int line = 0;
  std::string message;  // the parser's message, e.g. "'(' was never closed"
};

// Compiles `code` with `python` without running it. nullopt when it compiles;
// throws std::runtime_error when the interpreter cannot be run, Cancelled
// when `cancel` fires meanwhile.
std::optional<PythonSyntaxError> check_python_syntax(const std::filesystem::path& python,
                                                     const std::string& code,
                                                     const CancelToken& cancel = {});

// Whether a SKILL.md text has front matter that parses as a mapping holding
// both `name` and `description`.
bool validate_skill_md(std::string_view text);

}  // namespace quorvan::skill
