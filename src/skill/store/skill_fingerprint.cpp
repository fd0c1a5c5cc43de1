/*
 * Collects file-system stamps for a skill's SKILL.md and every file under scripts/, then hashes
 * those files. The earlier fingerprint is reused whenever the stamps are unchanged. Fingerprints
 * and stamps round-trip through JSON so a stored record can serve as `known` on a later run.
 */
#include "skill/store/skill_fingerprint.hpp"

#include <sys/stat.h>

#include <system_error>

#include "util/hash.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 1024 * 1024;

// stat() following symbolic links; false unless `path` is a regular file.
bool stamp_regular(const fs::path& path, FileStamp& out) {
  // stat() follows links, so a link to a regular file is stamped with its target's metadata, while
  // links to folders and missing files are skipped.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.size = static_cast<std::uintmax_t>(st.st_size);
  // Seconds and nanoseconds are combined into one count: 2 s plus 500 ns gives 2000000500.
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace

FolderStamps stamp_skill_files(const fs::path& dir) {
  FolderStamps stamps;
  FileStamp stamp;
  if (stamp_regular(dir / "SKILL.md", stamp)) stamps.emplace("SKILL.md", stamp);
  const fs::path scripts = dir / "scripts";
  std::error_code ec;
  if (!fs::is_directory(scripts, ec)) return stamps;
  // An iteration error ends the walk quietly, keeping the files stamped so far.
  for (fs::recursive_directory_iterator it(scripts, ec), end; !ec && it != end; it.increment(ec)) {
    if (!stamp_regular(it->path(), stamp)) continue;
    // Keys are relative to the skill folder, so dir/scripts/lib/a.py becomes "scripts/lib/a.py",
    // matching the "SKILL.md" key.
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    stamps.emplace(rel, stamp);
  }
  return stamps;
}

SkillFingerprint compute_fingerprint(const fs::path& dir) {
  return fingerprint_with_stamps(dir).fingerprint;
}

StampedFingerprint fingerprint_with_stamps(const fs::path& dir, const StampedFingerprint* known) {
  StampedFingerprint out;
  out.stamps = stamp_skill_files(dir);
  // Reuse needs identical stamp maps (same files, each stamp equal) and exactly one digest per
  // stamp; otherwise every file is hashed again.
  if (known && known->stamps == out.stamps && known->fingerprint.size() == known->stamps.size()) {
    out.fingerprint = known->fingerprint;
    return out;
  }
  for (const auto& [rel, stamp] : out.stamps) {
    out.fingerprint.emplace(rel, FileDigest{stamp.size, sha256_file_hex(dir / rel, kChunkBytes)});
  }
  return out;
}

// Stamp fields are added only for paths that have a stamp, giving the shape
// stamped_fingerprint_from_json reads back.
ordered_json to_json(const StampedFingerprint& value) {
  ordered_json files = ordered_json::object();
  for (const auto& [rel, digest] : value.fingerprint) {
    ordered_json entry = {{"size", digest.size}, {"sha256", digest.sha256}};
    if (auto it = value.stamps.find(rel); it != value.stamps.end()) {
      entry["mtime_ns"] = it->second.mtime_ns;
      entry["ctime_ns"] = it->second.ctime_ns;
      entry["inode"] = it->second.inode;
    }
    files[rel] = std::move(entry);
  }
  return files;
}

StampedFingerprint stamped_fingerprint_from_json(const ordered_json& value) {
  StampedFingerprint out;
  if (!value.is_object()) return out;
  for (const auto& [rel, entry] : value.items()) {
    if (!entry.is_object()) continue;
    const auto size = entry.find("size");
    const auto sha = entry.find("sha256");
    // An entry without an unsigned size and a string sha256 is dropped entirely; a negative or
    // fractional size is rejected too.
    if (size == entry.end() || !size->is_number_unsigned() || sha == entry.end() ||
        !sha->is_string()) {
      continue;
    }
    out.fingerprint[rel] = FileDigest{size->get<std::uintmax_t>(), sha->get<std::string>()};
    const auto mtime = entry.find("mtime_ns");
    const auto ctime = entry.find("ctime_ns");
    const auto inode = entry.find("inode");
    // A stamp is kept only when all three fields are present and typed; its size is the digest's
    // size.
    if (mtime != entry.end() && mtime->is_number_integer() && ctime != entry.end() &&
        ctime->is_number_integer() && inode != entry.end() && inode->is_number_unsigned()) {
      out.stamps[rel] = FileStamp{size->get<std::uintmax_t>(), mtime->get<std::int64_t>(),
                                  ctime->get<std::int64_t>(), inode->get<std::uint64_t>()};
    }
  }
  return out;
}

}  // namespace quorvan::skill
