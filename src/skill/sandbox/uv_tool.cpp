/*
 * Locates the uv executable. The bundled copy is looked for in two resource folders, and when one
 * is found its folder is put in front of PATH. A PATH lookup then decides which uv is returned, so
 * callers get whatever that lookup finds rather than the bundled path itself.
 */
#include "skill/sandbox/uv_tool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "util/path_lookup.hpp"
#include "util/resources.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> find_bundled_uv() {
  for (const fs::path& candidate :
       {resources_dir() / "bin" / "uv", executable_dir() / "resources" / "bin" / "uv"}) {
    if (!candidate.empty() && is_executable_file(candidate)) {
      std::error_code ec;
      fs::path absolute = fs::absolute(candidate, ec);
      // When the absolute form cannot be made, the path is returned as found instead of failing.
      return ec ? candidate : absolute.lexically_normal();
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_uv() {
  return find_on_path("uv");
}

fs::path ensure_uv_available() {
  if (auto bundled = find_bundled_uv()) {
    prepend_to_path(bundled->parent_path());
  }
  if (auto uv = find_uv()) return *uv;
  throw UvNotFoundError();
}

}  // namespace quorvan::skill
