// Fingerprints of skill folders: which files of a skill count when two copies
// are compared, and their sizes and SHA-256 digests. The fingerprint covers
// the folder's SKILL.md (when it is a regular file) and every regular file
// anywhere under scripts/; nothing else.
//
// Hashing is skipped for folders whose files carry the same stamps (size,
// modification and change times, inode) as when they were last hashed, so a
// start-up with unchanged skills only reads file metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "util/json_util.hpp"

namespace quorvan::skill {

struct FileDigest {
  std::uintmax_t size = 0;
  std::string sha256;  // lower-case hexadecimal
  bool operator==(const FileDigest&) const = default;
};

// Relative path with "/" separators -> digest.
using SkillFingerprint = std::map<std::string, FileDigest>;

// What the file system says about one fingerprinted file.
struct FileStamp {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

using FolderStamps = std::map<std::string, FileStamp>;

// A fingerprint together with the stamps its files had when it was computed.
struct StampedFingerprint {
  FolderStamps stamps;
  SkillFingerprint fingerprint;
  bool operator==(const StampedFingerprint&) const = default;
};

// The fingerprinted files of `dir` with their stamps (empty for a missing folder).
FolderStamps stamp_skill_files(const std::filesystem::path& dir);

// Hashes every fingerprinted file of `dir` in chunks of 1 MiB. Throws
// std::runtime_error when a file cannot be read.
SkillFingerprint compute_fingerprint(const std::filesystem::path& dir);

// The fingerprint of `dir`, taken from `known` without reading any file when
// the stamps are unchanged, else computed.
StampedFingerprint fingerprint_with_stamps(const std::filesystem::path& dir,
                                           const StampedFingerprint* known = nullptr);

// JSON form: {"<path>": {"size", "sha256", "mtime_ns", "ctime_ns", "inode"}}.
ordered_json to_json(const StampedFingerprint& value);
// Missing or mistyped parts read as empty.
StampedFingerprint stamped_fingerprint_from_json(const ordered_json& value);

}  // namespace quorvan::skill
