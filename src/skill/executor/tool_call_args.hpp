// How the executor prepares the arguments of one model tool call before the
// built-in tool runs: normalised against the tool's schema, relative paths
// resolved inside the skill folder (for reading and for the skill's own
// scripts only), and a quoted --input payload of a shell command moved to
// standard input.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json_util.hpp"

namespace quorvan::skill {

// Only the parameters the tool's schema knows, in schema order: integers
// converted (integer-valued text parsed, fractions dropped; the schema
// default, or nothing, when that fails), non-boolean values of boolean
// parameters turned into their truth value, and absent optional parameters
// given their schema default. A tool without a schema keeps `raw` unchanged.
ordered_json normalize_tool_args(const std::string& tool, const ordered_json& raw);

// Whether `value` may be a relative path: non-empty text without line
// breaks or tabs, at most `max_name_length` characters, not absolute and not
// beginning with "~".
bool counts_as_relative_path(const ordered_json& value, std::size_t max_name_length);

// The longest file name the file system of `dir` accepts (255 when unknown).
std::size_t max_file_name_length(const std::filesystem::path& dir);

// `dir` joined with `relative`, "." components and repeated separators
// dropped (".." kept).
std::filesystem::path join_relative(const std::filesystem::path& dir, std::string_view relative);

// Rewrites a shell command: in every segment between "&&", ";" and "||",
// a first word naming an existing file of `skill_dir` becomes its path, or,
// after python/python3, the second word does (and python becomes bash for a
// ".sh" script). Only the replaced word changes, shell-quoted; the rest of
// the segment is kept byte for byte.
std::string resolve_command_paths(std::string_view command, const std::filesystem::path& skill_dir);

// Resolves relative paths of a reading tool's path arguments ("path" of
// read_file and list_dir, "dir_path" of grep) and of a bash command against
// `skill_dir`, when the joined path exists. Writing and web tools are left
// alone: their relative paths stay relative to the workspace.
void resolve_skill_paths(ordered_json& args, const std::string& tool,
                         const std::filesystem::path& skill_dir);

// For bash arguments without "stdin": a payload quoted after "--input "
// (single quotes first, then double quotes) becomes the "stdin" argument and
// the command reads "--input -" instead.
void move_payload_to_stdin(ordered_json& args);

}  // namespace quorvan::skill
