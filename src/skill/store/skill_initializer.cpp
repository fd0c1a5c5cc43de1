/*
 * Copies skill folders from the builtin resources folder and an optional project workspace folder
 * into the runtime library. Each copy is decided by fingerprints and a per-source sync record
 * stored in the library. A library copy the user changed is moved to a timestamped backup before
 * being replaced; an unchanged one is discarded. Each copy is prepared in a staging folder and
 * moved in by rename. initialize then runs the builtin sync, refreshes the store, prepares the
 * indexer, prunes orphans, writes the store to the database and re-indexes, in that order.
 */
#include "skill/store/skill_initializer.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "config/config_manager.hpp"
#include "skill/retrieval/skill_indexer.hpp"
#include "skill/store/library_layout.hpp"
#include "skill/store/skill_fingerprint.hpp"
#include "skill/store/skill_store.hpp"
#include "skill/store/skill_sync_record.hpp"
#include "util/logger.hpp"
#include "util/resources.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

// What differs between the two synchronisations.
struct SyncKind {
  const char* label;           // "builtin" / "workspace"
  const char* updated_reason;  // "builtin_updated" / "workspace_updated"
  const char* record_file;     // hidden record at the top of the library
};

// Separate record files keep the builtin and workspace install histories apart inside one library.
constexpr SyncKind kBuiltin{"builtin", "builtin_updated", ".builtin_sync.json"};
constexpr SyncKind kWorkspace{"workspace", "workspace_updated", ".workspace_sync.json"};

// Only non-hidden folders holding a SKILL.md count; names are sorted for a fixed order, and a
// listing error stops with the names found so far.
std::vector<std::string> candidates(const fs::path& source_root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(source_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !it->is_directory(ec)) continue;
    if (!fs::exists(it->path() / "SKILL.md", ec)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every regular file below `dir`, relative with "/" separators.
std::set<std::string> regular_files(const fs::path& dir) {
  std::set<std::string> files;
  std::error_code ec;
  // Unlike the fingerprint, this walk covers every regular file in the folder, and an error stops
  // it quietly.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.insert(it->path().lexically_relative(dir).generic_string());
  }
  return files;
}

// Why the library copy `dest` must be kept before it is replaced: "" when it
// is what a synchronisation installed (as recorded, or equal to the fresh
// copy, which another process may just have installed); otherwise the
// change the user made.
std::string user_change(const fs::path& dest, const StampedFingerprint& fresh,
                        const std::set<std::string>& fresh_files, const SyncedSkill* known) {
  const SkillFingerprint current =
      fingerprint_with_stamps(dest, known ? &known->installed : nullptr).fingerprint;
  // "edited" only when the contents match neither the fresh source copy nor the recorded install.
  if (current != fresh.fingerprint && !(known && current == known->installed.fingerprint)) {
    return "edited";
  }
  // Uses the file list recorded at install, or the fresh copy's files when none is recorded; any
  // extra regular file anywhere in the copy counts as "files added".
  const std::set<std::string>& installed =
      known && !known->files.empty() ? known->files : fresh_files;
  for (const auto& file : regular_files(dest)) {
    if (!installed.contains(file)) return "files added";
  }
  return "";
}

// Copies `source` over `dest` through a staging folder; returns what was
// installed. Throws on failure, leaving `dest` as it was.
SyncedSkill install(const fs::path& library, const fs::path& source, const fs::path& dest,
                    const std::string& name, const SyncKind& kind, const SyncedSkill* known,
                    StampedFingerprint source_fp) {
  // The staging folder is unique to this call, and Cleanup deletes it on return or throw, taking
  // the discarded old copy with it.
  const fs::path staging = make_staging_folder(library, std::string("sync-") + name);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { remove_tree_quietly(dir); }
  } cleanup{staging};

  const fs::path fresh = staging / name;
  // fs::copy throws on failure before `dest` has been touched.
  fs::copy(source, fresh, fs::copy_options::recursive);
  StampedFingerprint installed = fingerprint_with_stamps(fresh);
  std::set<std::string> files = regular_files(fresh);

  std::error_code ec;
  if (fs::exists(dest, ec)) {
    // Keep the library copy unless it is exactly what a sync installed.
    const std::string change = user_change(dest, installed, files, known);
    if (change.empty()) {
      fs::rename(dest, staging / ".replaced");
    } else {
      // The backup folder is created on first use, and the changed copy is moved to a timestamped
      // name inside it.
      const fs::path backup = next_backup_path(library, name);
      fs::create_directories(backup.parent_path());
      fs::rename(dest, backup);
      get_logger()->warn("Backed up changed {} skill copy ({}): {} → {}", kind.label, change,
                         dest.string(), backup.string());
    }
  }
  fs::rename(fresh, dest);
  installed.stamps = stamp_skill_files(dest);  // the rename changed their change times
  // Keeping the source stamps lets the next start-up skip hashing an unchanged source.
  return SyncedSkill{std::move(source_fp), std::move(installed), std::move(files)};
}

std::vector<std::string> sync_folder(const fs::path& source_root, const fs::path& library,
                                     const SyncKind& kind) {
  auto log = get_logger();
  SkillSyncRecord record(library / kind.record_file);
  std::vector<std::string> copied;
  for (const std::string& name : candidates(source_root)) {
    const fs::path source = source_root / name;
    const fs::path dest = library / name;
    const SyncedSkill* known = record.find(name);
    try {
      std::error_code ec;
      std::string reason;
      StampedFingerprint source_fp =
          fingerprint_with_stamps(source, known ? &known->source : nullptr);
      // The reason is "missing" (no folder), "no_skill_md", or the kind's updated reason when the
      // contents differ.
      if (!fs::exists(dest, ec)) {
        reason = "missing";
      } else if (!fs::exists(dest / "SKILL.md", ec)) {
        reason = "no_skill_md";
      } else {
        StampedFingerprint dest_fp =
            fingerprint_with_stamps(dest, known ? &known->installed : nullptr);
        // Only SKILL.md and files under scripts/ are compared, so changes elsewhere in the source
        // do not trigger a copy.
        if (source_fp.fingerprint != dest_fp.fingerprint) {
          reason = kind.updated_reason;
        } else {
          // Up to date: remember the stamps so the next start-up hashes nothing.
          record.put(name, SyncedSkill{std::move(source_fp), std::move(dest_fp),
                                       known ? known->files : std::set<std::string>{}});
          continue;
        }
      }
      SyncedSkill installed = install(library, source, dest, name, kind, known, source_fp);
      record.put(name, std::move(installed));
      copied.push_back(name);
      log->info("Synced {} skill: {} → {} ({})", kind.label, name, dest.string(), reason);
    } catch (const std::exception& e) {
      log->error("Failed to copy {} skill {}: {}", kind.label, name, e.what());
    }
  }
  try {
    // The record is written once after every skill is handled; a failed write is only a warning,
    // and copies already made stay in place.
    record.save();
  } catch (const std::exception& e) {
    log->warn("Cannot write skill sync record {}: {}", record.file().string(), e.what());
  }
  return copied;
}

}  // namespace

bool is_project_root(const fs::path& dir) {
  std::error_code ec;
  // Any one of the three markers marks a project root.
  return fs::exists(dir / "CMakeLists.txt", ec) || fs::exists(dir / ".git", ec) ||
         fs::exists(dir / "src" / "config" / "bootstrap.cpp", ec);
}

// Walks from `start` up through its ancestors and returns the first one that is a project root
// with a workspace/skills folder; from /p/build/bin it checks bin, then build, then /p.
std::optional<fs::path> find_project_skills_dir(const fs::path& start) {
  if (start.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path from = fs::absolute(start, ec).lexically_normal();
  if (ec) return std::nullopt;
  for (fs::path dir = from; !dir.empty(); dir = dir.parent_path()) {
    if (is_project_root(dir) && fs::is_directory(dir / "workspace" / "skills", ec)) {
      return dir / "workspace" / "skills";
    }
    // At the root, parent_path() returns the same path, so this break ends the walk.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

namespace {
// A missing builtin folder makes the default constructor throw; the workspace folder is searched
// upward from the executable's folder and may be absent.
SkillFolders default_folders() {
  SkillFolders folders;
  folders.builtin_skills_dir = resources_dir() / "builtin" / "skills";
  std::error_code ec;
  if (!fs::is_directory(folders.builtin_skills_dir, ec)) {
    throw std::runtime_error("Cannot find builtin skills directory: expected at " +
                             folders.builtin_skills_dir.string());
  }
  folders.workspace_skills_dir = find_project_skills_dir(executable_dir());
  return folders;
}
}  // namespace

SkillInitializer::SkillInitializer() : folders_(default_folders()) {}

SkillInitializer::SkillInitializer(SkillFolders folders) : folders_(std::move(folders)) {}

fs::path SkillInitializer::skills_dir() const {
  // An explicit skills_dir overrides the configured path.
  return folders_.skills_dir ? *folders_.skills_dir : g_config.get_skills_path();
}

std::vector<std::string> SkillInitializer::sync_builtin_skills() {
  std::error_code ec;
  if (!fs::is_directory(folders_.builtin_skills_dir, ec)) {
    get_logger()->debug("No builtin skills dir at {}, skip sync",
                        folders_.builtin_skills_dir.string());
    return {};
  }
  const fs::path library = skills_dir();
  // create_directories is called without an error code here, so a failure throws to the caller.
  fs::create_directories(library);
  return sync_folder(folders_.builtin_skills_dir, library, kBuiltin);
}

std::vector<std::string> SkillInitializer::sync_workspace_skills() {
  std::error_code ec;
  if (!folders_.workspace_skills_dir || !fs::is_directory(*folders_.workspace_skills_dir, ec)) {
    get_logger()->debug("No workspace skills dir found, skip sync");
    return {};
  }
  const fs::path library = skills_dir();
  fs::create_directories(library);
  // Skips syncing a folder onto itself; if the comparison itself fails, the sync goes ahead.
  if (fs::equivalent(*folders_.workspace_skills_dir, library, ec) && !ec) {
    get_logger()->info("Workspace skills dir is the same as runtime, skip sync");
    return {};
  }
  return sync_folder(*folders_.workspace_skills_dir, library, kWorkspace);
}

void SkillInitializer::initialize(SkillStore& store, SkillIndexer* indexer, bool sync_builtin) {
  // The store is reloaded only when the builtin sync copied something; the workspace sync is not
  // run here.
  if (sync_builtin && !sync_builtin_skills().empty()) store.refresh_from_disk();
  if (indexer) indexer->ensure_ready();
  store.cleanup_orphaned_skills(indexer);
  store.sync_all_to_db();
  // Every listed skill is indexed, then index entries whose names are no longer listed are
  // removed.
  if (indexer && indexer->is_ready()) {
    const std::vector<Skill> skills = store.list_skills();
    indexer->index_batch(skills);
    std::set<std::string> names;
    for (const auto& skill : skills) names.insert(skill.name);
    indexer->cleanup_orphans(names);
  }
}

void init_skill_system(SkillStore& store, SkillIndexer* indexer, bool sync_builtin) {
  // Builds a default SkillInitializer, which throws when the builtin skills folder is missing.
  SkillInitializer().initialize(store, indexer, sync_builtin);
}

std::vector<std::string> sync_builtin_skills() {
  return SkillInitializer().sync_builtin_skills();
}

}  // namespace quorvan::skill
