/*
 * Decides containment by turning both paths into absolute, link-resolved, normalised form and
 * comparing their elements.
 */
#include "util/path_within.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

namespace quorvan {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> resolve_fully(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // weakly_canonical resolves the prefix that exists and appends the rest unchanged.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  return resolved.lexically_normal();
}

}  // namespace

bool is_path_within(const fs::path& child, const fs::path& parent) {
  if (child.empty() || parent.empty()) return false;
  auto c = resolve_fully(child);
  auto p = resolve_fully(parent);
  if (!c || !p) return false;
  // Elements compare whole, so "/ab" is not within "/a", while "/a/b" is.
  auto [p_end, c_it] = std::mismatch(p->begin(), p->end(), c->begin(), c->end());
  if (p_end == p->end()) return true;
  // A trailing empty element ("dir/") on the parent still matches.
  return std::next(p_end) == p->end() && p_end->empty();
}

}  // namespace quorvan
