/*
 * Derives the backup folder, staging folder and lock file paths from a library path, and creates
 * staging folders and unique backup names. Every path is built from the normalised absolute
 * library path, so relative and trailing-slash forms give the same siblings.
 */
#include "skill/store/library_layout.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "util/clock.hpp"
#include "util/temp_dir.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {
// A trailing separator leaves an empty filename, which is dropped: "/data/skills/" becomes
// "/data/skills", so the backup folder is "/data/skills.backup", not one inside the library.
fs::path normal(const fs::path& dir) {
  fs::path p = fs::absolute(dir).lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  return p;
}
}  // namespace

fs::path library_backup_dir(const fs::path& library_dir) {
  const fs::path lib = normal(library_dir);
  return lib.parent_path() / (lib.filename().string() + ".backup");
}

fs::path library_staging_dir(const fs::path& library_dir) {
  const fs::path lib = normal(library_dir);
  return lib.parent_path() / ("." + lib.filename().string() + ".staging");
}

fs::path library_lock_file(const fs::path& library_dir) {
  const fs::path lib = normal(library_dir);
  return lib.parent_path() / ("." + lib.filename().string() + ".lock");
}

fs::path make_staging_folder(const fs::path& library_dir, const std::string& label) {
  return make_unique_dir(library_staging_dir(library_dir), label);
}

fs::path next_backup_path(const fs::path& library_dir, const std::string& folder_name) {
  const fs::path base =
      library_backup_dir(library_dir) / (folder_name + "-" + local_time_string("%Y%m%d-%H%M%S"));
  std::error_code ec;
  fs::path candidate = base;
  // Tries base, then base-2, base-3 and so on; timestamps have one-second resolution, so two
  // backups of a folder in the same second get numbered. An exists() error counts as free.
  for (int n = 2; fs::exists(candidate, ec); ++n) {
    candidate = base.string() + "-" + std::to_string(n);
  }
  return candidate;
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace quorvan::skill
