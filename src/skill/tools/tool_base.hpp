// What the file, folder and shell tools share: checking a path argument
// before it touches the disk, resolving it against a base folder, and the
// confinement of paths to the workspace when paths.path_validation_enabled
// is on.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.hpp"
#include "util/json_util.hpp"
#include "util/open_beneath.hpp"

namespace quorvan::skill {

// Folder names no listing or search descends into.
inline constexpr std::array<std::string_view, 9> IGNORE_DIRS = {
    ".git",          ".tox", ".idea",       ".venv",       ".mypy_cache",
    ".pytest_cache", "venv", "__pycache__", "node_modules"};
bool is_ignored_dir_name(std::string_view name);

// What a tool call runs with besides its arguments.
struct ToolContext {
  // The folder of the skill being carried out: readable (not writable) by the
  // file tools when path validation is on.
  std::optional<std::filesystem::path> skill_dir;
  CancelToken cancel;
};

// The "ERR: ..." text for a path argument that is not a plausible path (not
// text, line breaks, Markdown, longer than 4096 characters), or nullopt.
std::optional<std::string> validate_path_value(const ordered_json& path);
std::optional<std::string> validate_path_arg(std::string_view path);

// A path outside the allowed folders while validation is on.
class PathAccessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class PathAccess { kRead, kWrite };

// Resolves `raw` (joined to `base_dir`, resolved, or to the workspace when
// relative), following symbolic links. With paths.path_validation_enabled the
// result must lie in the workspace or the temporary folder, or, for reading,
// in the context's skill folder or the context folder (scratchpads);
// otherwise throws PathAccessError
// "Access denied: Path '<raw>' is outside the workspace directory '<ws>'.".
std::filesystem::path resolve_tool_path(std::string_view raw,
                                        const std::optional<std::string>& base_dir,
                                        PathAccess access, const ToolContext& context = {});

// The folders the tools reach for `access`, resolved: the workspace and the
// temporary folder, and for reading also the context's skill folder and the
// sessions' context folder (the scratchpads the system prompt points to). The
// executor's file policy admits paths in these folders only; the tools hold
// to them for what they find on their own (the files a search walks, the
// linked folders of a listing) and open every file beneath one of them.
std::vector<std::filesystem::path> allowed_roots(PathAccess access, const ToolContext& context);

// The deepest of `roots` holding `resolved`, or nullopt.
std::optional<std::filesystem::path> root_holding(const std::filesystem::path& resolved,
                                                  const std::vector<std::filesystem::path>& roots);

// The roots a tool holds to when it starts from the resolved folder `start`:
// allowed_roots, plus `start` itself when path validation is off and `start`
// lies in none of them (a direct call may name any folder then).
std::vector<std::filesystem::path> roots_from(const std::filesystem::path& start, PathAccess access,
                                              const ToolContext& context);

// Opens the resolved path `resolved` (as resolve_tool_path returned it)
// beneath the root of `roots` that holds it, with open(2) `flags`: a part of
// the path swapped for a link leading out of that root after the check makes
// the open fail. With no root holding it (validation off), it is opened
// beneath "/". Invalid on failure, errno set (EXDEV or ELOOP for a swap).
UniqueFd open_tool_path(const std::filesystem::path& resolved,
                        const std::vector<std::filesystem::path>& roots, int flags,
                        mode_t mode = 0);

}  // namespace quorvan::skill
