// The two built-in policies of PolicyManager. Both are PolicyFunc: they take
// an action name and its argument mapping and answer true to allow.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/json_util.hpp"

namespace quorvan::policy {

// Action "bash" only (others pass). Refuses a `command` that contains a
// destructive or remote-code pattern. The pattern lists match in any letter
// case; the injection expressions match the command as written (only the
// escaped-byte one ignores case). The `stdin` text is judged only when it is
// a program (stdin_role): a shell's or another interpreter's script in the
// same way as the command, a Python program by what it hands to a shell;
// standard input read as data by a script is never judged.
bool block_dangerous_bash(std::string_view action, const ordered_json& args);

// Actions "edit_file_by_lines", "file_create", "read_file", "list_dir" and
// "grep" only (others pass); grep's folder is its `dir_path` unless a `path`
// is given. Allows an empty `path`; otherwise the path, taken
// relative to the configured workspace when relative and fully resolved
// (symbolic links and ".." included), must lie within the workspace or the
// system's temporary folder; "read_file" and "list_dir" may also reach the
// context folder (the sessions' scratchpads). Throws when the configuration
// is not loaded or `path` is not a text.
bool restrict_file_ops(std::string_view action, const ordered_json& args);

// The context folder (the sessions' scratchpads) of the loaded
// configuration, or the default layout's when it names none.
std::filesystem::path context_dir();

// The confinement rule of restrict_file_ops against a given workspace.
bool file_path_allowed(std::string_view path, const std::filesystem::path& workspace);

}  // namespace quorvan::policy
