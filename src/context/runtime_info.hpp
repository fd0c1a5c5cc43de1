// Facts about the machine for the identity section of the system prompt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvan::context {

// "macOS" for Darwin, otherwise the system's own name (uname sysname).
std::string os_display_name();
// The machine architecture name (uname machine), such as x86_64 or arm64.
std::string machine_name();

// The version of the Python interpreter of `venv`: the "version_info" or
// "version" entry of its pyvenv.cfg, else the answer of its interpreter's
// --version; without a usable venv, the answer of "python3 --version" from
// PATH (kept for a day in the user cache folder, per interpreter file);
// nullopt when there is no interpreter.
std::optional<std::string> probe_python_version(const std::filesystem::path& venv);

// probe_python_version of the configured venv (paths.venv_dir), asked once per
// process; "unknown" when there is none. Waits for a probe already started.
const std::string& skill_python_version();
// Starts that probe in the background, so that the interpreter answers while
// the program does other work; later calls do nothing.
void prefetch_skill_python_version();

}  // namespace quorvan::context
