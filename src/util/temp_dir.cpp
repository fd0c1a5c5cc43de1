/*
 * Finds the temporary folder and makes uniquely named new folders.
 */
#include "util/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace quorvan {
namespace fs = std::filesystem;

std::string temp_dir() {
  std::error_code ec;
  // A failed lookup does not throw; it falls back to /tmp.
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

fs::path make_unique_dir(const fs::path& parent, const std::string& label) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw std::runtime_error("Cannot create " + parent.string() + ": " + ec.message());
  std::string tmpl = (parent / (label + "-XXXXXX")).string();
  // mkdtemp replaces the trailing six X characters in place, so tmpl becomes the created path.
  if (!::mkdtemp(tmpl.data())) {
    throw std::runtime_error("Cannot create a folder in " + parent.string() + ": " +
                             std::strerror(errno));
  }
  return fs::path(tmpl);
}

}  // namespace quorvan
