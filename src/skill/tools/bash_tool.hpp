// The `bash` tool: one shell command in the skill's run folder with the
// sandbox environment, `python`/`pip` rewritten to the sandbox interpreter
// and `uv pip install` pointed at the configured package index.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "skill/tools/tool_base.hpp"
#include "util/subprocess.hpp"

namespace quorvan::skill {

inline constexpr std::size_t BASH_OUTPUT_LIMIT = 50000;

struct BashArgs {
  std::string command;
  std::optional<Environment> env;  // extra variables (not offered to the model)
  std::optional<std::string> base_dir;
  std::optional<std::string> work_dir;
  std::optional<std::string> stdin_text;  // the "stdin" argument
};

// "STDOUT:\n...", "SUCCESS: (No output)", "EXIT CODE: N\nSTDOUT:\n...\nSTDERR:\n..."
// or "ERR: ...". Waits skills.execution.bash_timeout_sec (300 by default),
// then kills the command's whole process tree. The command runs confined
// (policy::ConfinedRun): it writes only to the workspace, the run's
// temporary folder and the environment, and cannot read Quorvan's
// configuration, database, logs or the usual credential places. One of the
// program's own commands (program_command.hpp) runs program-side instead,
// and a command that names one in another form is refused with its form.
std::string bash_tool(const BashArgs& args, const ToolContext& context = {});

// The environment a command runs with: allow-listed process variables, the
// sandbox environment (or, when no sandbox can be made, the configuration
// variables), the configuration's `env` entries as written, then `extra`.
// Making the sandbox may make its environment: `cancel` ends that (Cancelled).
Environment build_sandbox_env(const std::optional<Environment>& extra = std::nullopt,
                              const CancelToken& cancel = {});

// python3/python/py/pip at the start of the command or after ; & | become
// the interpreter `python` ("pip" -> "<python>" -m pip).
std::string rewrite_python_command(std::string_view command, const std::string& python);

// Adds --index-url/--extra-index-url from UV_PIP_INDEX_URL or PIP_INDEX_URL
// (and the EXTRA variants) to "uv pip install" unless it names --index-url.
std::string rewrite_uv_pip_command(std::string_view command, const Environment& env);

}  // namespace quorvan::skill
