/*
 * Checks and resolves path arguments for the file, folder and shell tools, and opens files beneath
 * an allowed root. A path string is first screened by validate_path_arg. resolve_tool_path then
 * makes it absolute against a base or the workspace and, with validation on, requires it to lie in
 * one of allowed_roots. root_holding picks the deepest root containing a path; roots_from and
 * open_tool_path use it, so the final open happens relative to that root.
 */
#include "skill/tools/tool_base.hpp"

#include <algorithm>
#include <system_error>

#include "config/config_manager.hpp"
#include "policy/builtin_policies.hpp"
#include "skill/platform.hpp"
#include "util/path_within.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPathChars = 4096;

// weakly_canonical follows symbolic links for the existing part of the path and keeps a missing
// tail, so a file yet to be created still resolves. On error the path is only normalised
// lexically, with links left unresolved.
fs::path resolve_fully(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) resolved = fs::absolute(path).lexically_normal();
  return resolved.lexically_normal();
}

}  // namespace

bool is_ignored_dir_name(std::string_view name) {
  return std::find(IGNORE_DIRS.begin(), IGNORE_DIRS.end(), name) != IGNORE_DIRS.end();
}

std::optional<std::string> validate_path_value(const ordered_json& path) {
  if (!path.is_string()) return "ERR: Path must be a string.";
  return validate_path_arg(path.get_ref<const std::string&>());
}

std::optional<std::string> validate_path_arg(std::string_view path) {
  // Line breaks mean the model put file content in the path field.
  if (path.find('\n') != std::string_view::npos || path.find('\r') != std::string_view::npos) {
    return "ERR: Path must not contain newlines. Provide a valid file path, not file content.";
  }
  // Leading whitespace is ignored, so "  # Title" is rejected just like "# Title".
  if (strip_whitespace(path).starts_with('#')) {
    return "ERR: Path looks like Markdown content. Provide a file path, not content.";
  }
  if (utf8_length(path) > kMaxPathChars) {
    return "ERR: Path is too long. Provide a valid file path, not content.";
  }
  return std::nullopt;
}

fs::path resolve_tool_path(std::string_view raw, const std::optional<std::string>& base_dir,
                           PathAccess access, const ToolContext& context) {
  // The workspace is resolved even when base_dir is given, because the error message names it.
  const fs::path workspace = resolve_fully(g_config.get_workspace_dir());
  const fs::path base = base_dir ? resolve_fully(fs::path(*base_dir)) : workspace;
  const fs::path given{std::string(raw)};
  const fs::path resolved = resolve_fully(given.is_absolute() ? given : base / given);
  // With validation off, any resolved path is returned, whatever folder it lies in.
  if (!g_config.paths()->path_validation_enabled) return resolved;
  if (root_holding(resolved, allowed_roots(access, context))) return resolved;
  throw PathAccessError("Access denied: Path '" + std::string(raw) +
                        "' is outside the workspace directory '" + workspace.string() + "'.");
}

std::vector<fs::path> allowed_roots(PathAccess access, const ToolContext& context) {
  std::vector<fs::path> roots{resolve_fully(g_config.get_workspace_dir()),
                              resolve_fully(temp_dir())};
  // The skill folder and the context folder are added only for reading, so writes stay confined to
  // the workspace and the temporary folder.
  if (access == PathAccess::kRead && context.skill_dir) {
    roots.push_back(resolve_fully(*context.skill_dir));
  }
  if (access == PathAccess::kRead) {
    roots.push_back(resolve_fully(policy::context_dir()));  // the sessions' scratchpads
  }
  return roots;
}

std::optional<fs::path> root_holding(const fs::path& resolved, const std::vector<fs::path>& roots) {
  std::optional<fs::path> best;
  for (const auto& root : roots) {
    // Depth counts path components, so /ws/ctx beats /ws for /ws/ctx/a; on a tie the earlier root
    // stays, because the comparison is strict.
    if (!is_path_within(resolved, root)) continue;
    if (!best ||
        std::distance(root.begin(), root.end()) > std::distance(best->begin(), best->end())) {
      best = root;
    }
  }
  return best;
}

std::vector<fs::path> roots_from(const fs::path& start, PathAccess access,
                                 const ToolContext& context) {
  std::vector<fs::path> roots = allowed_roots(access, context);
  if (!g_config.paths()->path_validation_enabled && !root_holding(start, roots)) {
    roots.push_back(resolve_fully(start));
  }
  return roots;
}

UniqueFd open_tool_path(const fs::path& resolved, const std::vector<fs::path>& roots, int flags,
                        mode_t mode) {
  // With no holding root, the path is opened beneath its filesystem root, e.g. "/". The relative
  // part of /ws/a/b under root /ws is a/b.
  const fs::path root = root_holding(resolved, roots).value_or(resolved.root_path());
  UniqueFd root_fd = open_root(root);
  if (!root_fd) return root_fd;
  return open_beneath(root_fd.get(), resolved.lexically_relative(root), flags, mode);
}

}  // namespace quorvan::skill
