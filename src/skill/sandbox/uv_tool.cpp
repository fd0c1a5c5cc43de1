#include "skill/sandbox/uv_tool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "util/logger.hpp"
#include "util/resources.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool path_list_contains(const std::string& list, const std::string& dir) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, dir) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<fs::path> find_bundled_uv() {
  for (const fs::path& candidate :
       {resources_dir() / "bin" / "uv", executable_dir() / "resources" / "bin" / "uv"}) {
    if (!candidate.empty() && is_executable_file(candidate)) {
      std::error_code ec;
      fs::path absolute = fs::absolute(candidate, ec);
      return ec ? candidate : absolute.lexically_normal();
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_uv() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs(path);
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    fs::path dir(dirs.substr(start, end - start));
    if (dir.empty()) dir = ".";
    if (is_executable_file(dir / "uv")) return dir / "uv";
    start = end + 1;
  }
  return std::nullopt;
}

fs::path ensure_uv_available() {
  if (auto bundled = find_bundled_uv()) {
    const std::string dir = bundled->parent_path().string();
    const char* current = std::getenv("PATH");
    std::string path = current ? current : "";
    if (!path_list_contains(path, dir)) {
      std::string updated = path.empty() ? dir : dir + ":" + path;
      ::setenv("PATH", updated.c_str(), 1);
      get_logger()->debug("Added {} to PATH", dir);
    }
  }
  if (auto uv = find_uv()) return *uv;
  throw UvNotFoundError();
}

}  // namespace quorvan::skill
