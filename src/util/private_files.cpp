/*
 * Creates folders only their owner can use and narrows the permissions of existing ones.
 * create_private_directories notes which ancestors are missing before creating them, so only those
 * get 0700. tighten_private works on lstat results, so a symbolic link is never changed.
 */
#include "util/private_files.hpp"

#include <sys/stat.h>

#include <system_error>

namespace quorvan {
namespace fs = std::filesystem;

void create_private_directories(const fs::path& dir) {
  if (dir.empty()) return;
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks up while entries do not exist: for "/h/u/a/b" with only "/h/u" present, `missing` holds
  // "/h/u/a/b" and "/h/u/a".
  for (fs::path p = fs::absolute(dir).lexically_normal(); !p.empty() && !fs::exists(p, ec);
       p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent; stop there.
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir);
  for (const auto& p : missing) {
    // `replace` sets exactly 0700 whatever the umask gave; a failure here is ignored.
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
}

bool tighten_private(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  // A mode that is private already needs no chmod, so true means the mode really changed.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return false;
  // Only the owner's bits are kept: 0755 becomes 0700, and setuid, setgid and sticky bits are
  // dropped as well.
  return ::chmod(path.c_str(), st.st_mode & S_IRWXU) == 0;
}

std::vector<fs::path> tighten_private_folder(const fs::path& dir) {
  std::vector<fs::path> changed;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return changed;
  if (tighten_private(dir)) changed.push_back(dir);
  // An error while listing ends the loop quietly; the paths changed so far are still returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (tighten_private(it->path())) changed.push_back(it->path());
  }
  return changed;
}

}  // namespace quorvan
