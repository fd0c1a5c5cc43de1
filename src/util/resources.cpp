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

struct Layout {
  fs::path resources;
  fs::path assets;
};

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The installed layout around `bin_dir`, or empty paths when there is none.
Layout installed_layout(const fs::path& bin_dir) {
  if (bin_dir.empty() || bin_dir.filename() != "bin") return {};
  const fs::path prefix = bin_dir.parent_path();
  if (is_dir(prefix / "share" / "quorvan" / "resources")) {
    return {prefix / "share" / "quorvan" / "resources", prefix / "share" / "quorvan" / "assets"};
  }
  if (is_dir(prefix / "resources")) return {prefix / "resources", prefix / "lib" / "quorvan"};
  return {};
}

fs::path locate(const char* env_name, fs::path Layout::*member, const char* built_in) {
  if (const char* v = std::getenv(env_name); v && *v) return fs::path(v);
  if (fs::path installed = installed_layout(executable_dir()).*member; !installed.empty()) {
    return installed;
  }
  return fs::path(built_in);
}

}  // namespace

bool is_installed_layout(const fs::path& bin_dir) {
  return !installed_layout(bin_dir).resources.empty();
}

fs::path resources_dir() {
  return locate("QUORVAN_RESOURCES_DIR", &Layout::resources, QUORVAN_SOURCE_RESOURCES_DIR);
}

fs::path assets_dir() {
  return locate("QUORVAN_ASSETS_DIR", &Layout::assets, QUORVAN_DEFAULT_ASSETS_DIR);
}

}  // namespace quorvan
