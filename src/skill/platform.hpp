// Platform helpers for tools, the sandbox and the executor: virtual
// environment layout, runnable scripts, shells, path containment, the
// environment passed to child processes, the pip shim, user hints and the
// decoding of child-process output. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/path_within.hpp"
#include "util/subprocess.hpp"
#include "util/temp_dir.hpp"

namespace quorvan::skill {

enum class OsFamily { kPosix, kWindows };

// The family this program was built for.
OsFamily host_family();

// <venv>/bin and <venv>/bin/python ("Scripts" and "python.exe" on Windows).
std::filesystem::path venv_bin_dir(const std::filesystem::path& venv,
                                   OsFamily family = host_family());
std::filesystem::path venv_python(const std::filesystem::path& venv,
                                  OsFamily family = host_family());

// Extensions of runnable scripts: always ".py"; with PATHEXT set and non-empty,
// those of its entries that are ".bat", ".cmd" or ".ps1" (lower-cased);
// otherwise ".sh". `pathext` nullopt means "read PATHEXT now".
std::set<std::string> detect_script_extensions(std::optional<std::string> pathext = std::nullopt,
                                               OsFamily family = host_family());

// The set computed when first asked (the executor recomputes it per listing).
const std::set<std::string>& script_extensions();

// chmod 0755 on POSIX; nothing on Windows. False when the mode could not be set.
bool chmod_executable(const std::filesystem::path& path);

// Whether an executable of that name is on PATH (util/path_lookup.hpp).
bool on_search_path(std::string_view program);
bool has_bash();
bool has_powershell();

using EnvMap = Environment;

// The allow-listed variable names and prefixes ("UV_*"), case-sensitive.
bool env_name_allowed(std::string_view name);

// The entries of `source` (default: this process's environment) whose names
// the allow-list admits, less those holding credentials (is_secret_env_entry:
// QUORVAN_API_KEY, a proxy URL with a password). API keys and other secrets
// never pass.
EnvMap filter_env_by_whitelist(const std::optional<EnvMap>& source = std::nullopt);

// <venv bin dir>/pip ("pip.bat" on Windows).
std::filesystem::path pip_shim_path(const std::filesystem::path& bin_dir,
                                    OsFamily family = host_family());
// A shim that runs `python -m pip` with the given arguments.
std::string pip_shim_content(const std::string& python, OsFamily family = host_family());

// "nohup ... &" when bash is available, else "start /b ...".
std::string background_hint();
// The command that installs uv with the published installer.
std::string uv_install_hint();

// Child-process output as UTF-8 text, undecodable bytes replaced by U+FFFD.
std::string decode_child_output(std::string_view bytes);

}  // namespace quorvan::skill
