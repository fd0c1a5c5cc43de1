/*
 * Loads and saves the synchronisation record as JSON: an object with a version number and a
 * `skills` map from folder name to source fingerprint, installed fingerprint and file list.
 * Reading is forgiving: a missing file, another version or any read or parse error leaves the
 * record empty, and malformed entries or non-string file names are skipped. put marks the record
 * dirty only on a real change, so save touches the file only when something differs.
 */
#include "skill/store/skill_sync_record.hpp"

#include <system_error>

#include "util/files.hpp"
#include "util/logger.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {
// A record of any other version loads as empty; the next save with changes writes this version.
constexpr int kRecordVersion = 1;

ordered_json entry_json(const SyncedSkill& entry) {
  return {{"source", to_json(entry.source)},
          {"installed", to_json(entry.installed)},
          {"files", entry.files}};
}

// A missing or non-array value gives an empty set, the same as a record written before file lists
// were kept.
std::set<std::string> files_from_json(const ordered_json& value) {
  std::set<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (v.is_string()) out.insert(v.get<std::string>());
  }
  return out;
}
}  // namespace

SkillSyncRecord::SkillSyncRecord(fs::path file) : file_(std::move(file)) {
  std::error_code ec;
  if (!fs::is_regular_file(file_, ec)) return;
  try {
    const ordered_json data = read_json_file(file_);
    // value("version", 0) reads a missing version as 0, so such a record is ignored.
    if (!data.is_object() || data.value("version", 0) != kRecordVersion) return;
    const auto skills = data.find("skills");
    if (skills == data.end() || !skills->is_object()) return;
    for (const auto& [folder, entry] : skills->items()) {
      if (!entry.is_object()) continue;
      entries_[folder] =
          SyncedSkill{stamped_fingerprint_from_json(entry.value("source", ordered_json())),
                      stamped_fingerprint_from_json(entry.value("installed", ordered_json())),
                      files_from_json(entry.value("files", ordered_json()))};
    }
  } catch (const std::exception& e) {
    get_logger()->debug("Ignoring unreadable skill sync record {}: {}", file_.string(), e.what());
    // Entries read before the failure are dropped, so the record is either whole or empty, never
    // partly loaded.
    entries_.clear();
  }
}

const SyncedSkill* SkillSyncRecord::find(const std::string& folder) const {
  auto it = entries_.find(folder);
  return it == entries_.end() ? nullptr : &it->second;
}

void SkillSyncRecord::put(const std::string& folder, SyncedSkill entry) {
  auto it = entries_.find(folder);
  // Equality uses SyncedSkill's defaulted ==, comparing both fingerprints and the file list.
  if (it != entries_.end() && it->second == entry) return;
  entries_[folder] = std::move(entry);
  dirty_ = true;
}

void SkillSyncRecord::save() {
  if (!dirty_) return;
  ordered_json skills = ordered_json::object();
  for (const auto& [folder, entry] : entries_) skills[folder] = entry_json(entry);
  write_json_file(file_, ordered_json{{"version", kRecordVersion}, {"skills", skills}});
  // dirty_ is cleared only after the write returns; if write_json_file throws, the record stays
  // dirty and a later save tries again.
  dirty_ = false;
}

}  // namespace quorvan::skill
