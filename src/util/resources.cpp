#include "util/resources.hpp"

#include <cstdlib>
#include <system_error>

namespace quorvan {
namespace fs = std::filesystem;

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

namespace {
fs::path locate(const char* env_name, const char* installed_leaf, const char* built_in) {
  if (const char* v = std::getenv(env_name); v && *v) return fs::path(v);
  fs::path exe = executable_dir();
  if (!exe.empty()) {
    fs::path installed = exe.parent_path() / "share" / "quorvan" / installed_leaf;
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed;
  }
  return fs::path(built_in);
}
}  // namespace

fs::path resources_dir() {
  return locate("QUORVAN_RESOURCES_DIR", "resources", QUORVAN_SOURCE_RESOURCES_DIR);
}

fs::path assets_dir() {
  return locate("QUORVAN_ASSETS_DIR", "assets", QUORVAN_DEFAULT_ASSETS_DIR);
}

}  // namespace quorvan
