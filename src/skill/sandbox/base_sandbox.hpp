// The contract of a place where skill code runs, and how a finished run is
// judged. `UvLocalSandbox` (uv_local_sandbox.hpp) is the implementation.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.hpp"
#include "util/cancel.hpp"
#include "util/subprocess.hpp"

namespace quorvan::skill {

inline constexpr std::size_t STDERR_TRUNCATE_LEN = 2000;
inline constexpr std::size_t STDOUT_TRUNCATE_LEN = 2000;
inline constexpr std::size_t ERROR_MSG_TRUNCATE_LEN = 4000;
inline constexpr std::size_t INSTALL_STDERR_TRUNCATE_LEN = 500;
inline constexpr std::string_view RUNNER_FILE_NAME = "__runner__.py";
inline constexpr std::string_view VERSION_MARKER_NAME = ".python-version";

// Construction of a sandbox failed (no uv, no venv folder configured, venv
// creation failed, interpreter missing).
class SandboxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RunOptions {
  std::filesystem::path cwd;              // required
  std::optional<std::string> pythonpath;  // PYTHONPATH for the child
  std::optional<double> timeout;          // seconds; none when absent
  std::string skill_name;
  // Python source checked for syntax errors before anything starts.
  std::optional<std::string> check_syntax;
  Environment env;  // laid over the sandbox environment
  // Kills the child's process group; run() then throws Cancelled.
  CancelToken cancel;
};

class BaseSandbox {
 public:
  virtual ~BaseSandbox() = default;

  // The interpreter scripts run with.
  virtual std::filesystem::path python_executable() const = 0;
  std::optional<std::filesystem::path> get_python_executable() const { return python_executable(); }

  // Runs generated code in a fresh working folder of the session ("default"
  // when empty), after installing `deps`; collects new files as artifacts.
  // Never throws for a failing script; throws Cancelled when `cancel` fires.
  virtual SkillExecutionOutcome run_code(const std::string& code, const Skill& skill,
                                         const std::vector<std::string>& deps = {},
                                         const std::string& session_id = "",
                                         const CancelToken& cancel = {}) = 0;

  // Runs `command` (no shell) and judges it. Never throws for a failing
  // command; throws Cancelled when `options.cancel` fires.
  virtual SkillExecutionOutcome run(const std::vector<std::string>& command,
                                    const RunOptions& options) = 0;
};

// How a finished child is judged (exit code, then output):
// - non-zero exit: failure, "Exit code: N" with the standard error and output;
// - exit 0 with text on standard error: success; that text becomes the
//   outcome's warning;
// - exit 0 whose output reads as an error report ("Error: ...", a lone
//   "error..." line, a traceback): failure, "Execution output indicates error:";
// - otherwise success with the output as result.
SkillExecutionOutcome judge_run(int exit_code, std::string_view stdout_text,
                                std::string_view stderr_text, const std::string& skill_name);

// Whether standard error holds a line that is neither blank nor a warning or
// deprecation notice.
bool stderr_has_real_errors(std::string_view stderr_text);

// Whether (stripped) standard output reads as an error report.
bool output_indicates_error(std::string_view stdout_text);

// Seconds as Python prints them: "30", "2.5".
std::string format_seconds(double seconds);

}  // namespace quorvan::skill
