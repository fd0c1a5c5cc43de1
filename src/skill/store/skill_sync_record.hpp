// The record a synchronisation keeps of what it installed into the library:
// per skill folder, the fingerprint (with file stamps) of the source it
// copied and of the copy it left in the library. It tells an unchanged copy
// apart without hashing, and a copy the user changed since (its fingerprint
// differs from the installed one) before that copy is replaced.
//
// Stored as a hidden JSON file at the top of the library (a file, so the
// library's folder listing never takes it for a skill).
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "skill/store/skill_fingerprint.hpp"

namespace quorvan::skill {

struct SyncedSkill {
  StampedFingerprint source;
  StampedFingerprint installed;
  // Every regular file of the installed copy (relative, "/" separators),
  // fingerprinted or not: a file of the library copy not listed here was
  // added by the user. Empty in records written before it was kept.
  std::set<std::string> files;
  bool operator==(const SyncedSkill&) const = default;
};

class SkillSyncRecord {
 public:
  // Reads `file`; a missing or unreadable record starts empty.
  explicit SkillSyncRecord(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }
  const SyncedSkill* find(const std::string& folder) const;
  // Replaces the entry; the record becomes dirty only when it changed.
  void put(const std::string& folder, SyncedSkill entry);
  bool dirty() const { return dirty_; }
  // Writes the record atomically when dirty. Throws std::runtime_error on
  // write failure.
  void save();

 private:
  std::filesystem::path file_;
  std::map<std::string, SyncedSkill> entries_;
  bool dirty_ = false;
};

}  // namespace quorvan::skill
