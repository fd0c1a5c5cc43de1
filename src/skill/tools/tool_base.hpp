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

#include "util/cancel.hpp"
#include "util/json_util.hpp"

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

}  // namespace quorvan::skill
