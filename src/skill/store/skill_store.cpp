/*
 * Keeps the library's skills in an in-memory cache, read once from the skills folder at
 * construction, and keeps disk, cache and the optional `skills` table in step. Additions go disk
 * first, then cache, then row, so a failed write leaves cache and table untouched; removals go
 * folder, then cache, then row. refresh_from_disk and load_from_path only add to the cache, while
 * sync_all_to_db and cleanup_orphaned_skills bring the table into line with it. The mutex is held
 * only around cache access, never across disk, embedding or database calls, so those slower steps
 * never block other threads' lookups.
 */
#include "skill/store/skill_store.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "skill/platform.hpp"
#include "skill/retrieval/embedding_client.hpp"
#include "skill/retrieval/skill_indexer.hpp"
#include "skill/skill_names.hpp"
#include "skill/skill_reader.hpp"
#include "skill/skill_writer.hpp"
#include "storage/skill_service.hpp"
#include "util/logger.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {
// Turns "get-weather" into "get_weather"; find_by_name looks names up in this underscore form.
std::string dashes_to_underscores(std::string text) {
  std::replace(text.begin(), text.end(), '-', '_');
  return text;
}
// Turns "get_weather" into "get-weather", the second folder name remove_skill tries.
std::string underscores_to_dashes(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}
// Quotes each name for the log line: {"a", "b"} gives "['a', 'b']" (i = 0 adds "'a'", i = 1 adds
// ", 'b'"); an empty list gives "[]".
std::string joined(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}
}  // namespace

// cache_ is initialised from skills_directory_, which works only because skills_directory_ is
// declared before cache_ in the class; reordering those members would make load_all_skills read an
// uninitialised path.
SkillStore::SkillStore(fs::path skills_directory,
                       std::shared_ptr<storage::SkillService> skill_service,
                       std::shared_ptr<EmbeddingClient> embedding_client)
    : skills_directory_(std::move(skills_directory)),
      skill_service_(std::move(skill_service)),
      embedding_client_(std::move(embedding_client)),
      cache_(load_all_skills(skills_directory_)) {
  // The names are sorted only for the log line; the cache keeps its own order.
  std::vector<std::string> names;
  for (const auto& skill : cache_) names.push_back(skill.name);
  std::sort(names.begin(), names.end());
  get_logger()->info("SkillStore initialized: dir={}, cached={} skills: {}",
                     skills_directory_.string(), names.size(), joined(names));
}

SkillMap SkillStore::local_cache() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

std::vector<Skill> SkillStore::list_skills() const {
  std::lock_guard lock(mutex_);
  return {cache_.begin(), cache_.end()};
}

std::size_t SkillStore::size() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

// Returns nullopt when there is no client, when the client returns no vector, or when it throws
// (logged as a warning), so a failed embedding never stops the caller. Only one text is sent, so
// the first vector is the skill's.
std::optional<storage::Bytes> SkillStore::embed(const Skill& skill) {
  if (!embedding_client_) return std::nullopt;
  try {
    auto vectors = embedding_client_->embed({skill.to_embedding_text()});
    if (vectors.empty()) return std::nullopt;
    return serialize_f32(vectors.front());
  } catch (const std::exception& e) {
    get_logger()->warn("Skill embedding failed for '{}': {}", skill.name, e.what());
    return std::nullopt;
  }
}

// Rows are matched by skill name. An existing row only ever gets its description updated: its path
// and embedding stay as first written, so `embedding` is used only when the row is created.
// Database errors propagate; callers catch them.
void SkillStore::write_row(const Skill& skill, const std::optional<storage::Bytes>& embedding) {
  if (auto row = skill_service_->get_by_name(skill.name)) {
    // Rewriting an unchanged description would only move updated_at.
    if (row->description.value_or("") == skill.description) return;
    storage::SkillUpdate update;
    update.description = skill.description;
    skill_service_->update(row->id, update);
    return;
  }
  storage::SkillCreate create;
  create.name = skill.name;
  create.description = skill.description;
  create.source_type = "local";
  // A skill without a source_dir is stored with an empty local_path.
  create.local_path = skill.source_dir.value_or("");
  create.embedding = embedding;
  skill_service_->create(create);
}

// No service means no mirroring at all; a failed write is only logged, so the disk and cache
// changes made before it stand.
void SkillStore::upsert_row(const Skill& skill, const std::optional<storage::Bytes>& embedding) {
  if (!skill_service_) return;
  try {
    write_row(skill, embedding);
  } catch (const std::exception& e) {
    get_logger()->warn("DB upsert failed for '{}': {}", skill.name, e.what());
  }
}

// A name with no row is not an error; failures are logged, never thrown.
void SkillStore::delete_row(const std::string& name) {
  if (!skill_service_) return;
  try {
    if (auto row = skill_service_->get_by_name(name)) skill_service_->remove(row->id);
  } catch (const std::exception& e) {
    get_logger()->warn("DB delete failed for '{}': {}", name, e.what());
  }
}

// The embedding is computed before the disk write and outside the lock; if it fails the skill is
// still stored, with a row that has no embedding. insert_or_assign replaces a cached skill of the
// same name.
void SkillStore::add_skill(Skill skill) {
  std::optional<storage::Bytes> embedding = embed(skill);
  auto saved = save_skill_to_disk(skill, skills_directory_);
  if (!saved) throw SkillStoreError(saved.error());
  {
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(skill);
  }
  upsert_row(skill, embedding);
  get_logger()->info("Skill stored: {}", skill.name);
}

bool SkillStore::remove_skill(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    if (!cache_.contains(name)) return false;
  }
  // Only a folder directly inside the library is ever deleted, whatever the
  // name holds.
  for (const std::string& folder : {name, underscores_to_dashes(name)}) {
    if (!is_safe_path_component(folder)) continue;
    const fs::path dir = skills_directory_ / folder;
    std::error_code ec;
    // exists with an error code reports false on failure, so an unreadable path is skipped rather
    // than thrown on.
    if (!fs::exists(dir, ec) || !is_path_within(dir, skills_directory_)) continue;
    fs::remove_all(dir, ec);
    if (ec) {
      get_logger()->warn("Failed to remove skill directory {}: {}", dir.string(), ec.message());
    } else {
      get_logger()->info("Removed skill directory: {}", dir.string());
    }
    // The loop stops at the first folder that exists, whether or not its removal succeeded; a
    // failed removal is only logged and the skill still leaves the cache and table.
    break;
  }
  {
    std::lock_guard lock(mutex_);
    cache_.erase(name);
  }
  delete_row(name);
  get_logger()->info("Skill '{}' removed", name);
  return true;
}

// Returns 0 without a library folder. Entries are sorted so new skills load in name order, and
// when two folders hold skills of the same name, the first in that order wins (the name check
// under the lock skips the later one).
int SkillStore::refresh_from_disk() {
  std::error_code ec;
  if (!fs::is_directory(skills_directory_, ec)) return 0;
  std::vector<std::string> entries;
  // The loop condition tests ec, so a listing error ends the scan quietly with the entries read so
  // far.
  for (fs::directory_iterator it(skills_directory_, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  // Folders the cache already holds are not read again.
  std::set<std::string> cached_dirs;
  {
    std::lock_guard lock(mutex_);
    for (const Skill& skill : cache_)
      if (skill.source_dir)
        cached_dirs.insert(fs::path(*skill.source_dir).lexically_normal().string());
  }
  int added = 0;
  for (const auto& entry : entries) {
    const fs::path dir = skills_directory_ / entry;
    // Paths are compared as lexically normalised strings; a cached skill whose source_dir names
    // the same folder in another form does not match here, but is still caught by the name check
    // below.
    if (cached_dirs.contains(dir.lexically_normal().string())) continue;
    // Plain files at the top of the library, and folders without SKILL.md, are not skills and are
    // passed over.
    if (!fs::is_directory(dir, ec) || !fs::exists(dir / "SKILL.md", ec)) continue;
    auto loaded = load_skill_from_dir(dir);
    if (!loaded) {
      get_logger()->debug("refresh_from_disk: skip '{}': {}", entry, loaded.error().message);
      continue;
    }
    Skill skill = std::move(loaded).value();
    {
      std::lock_guard lock(mutex_);
      // The name is checked again under the lock, since another thread may have cached it after
      // the snapshot above; `continue` releases the lock as the guard leaves scope.
      if (cache_.contains(skill.name)) continue;
      cache_.insert_or_assign(skill);
    }
    // Hot-loaded skills get a row without an embedding.
    upsert_row(skill, std::nullopt);
    ++added;
    get_logger()->info("Hot-loaded new skill from disk: {}", skill.name);
  }
  if (added > 0) get_logger()->info("refresh_from_disk: {} new skill(s) added", added);
  return added;
}

// Orphans are table names missing from the cache. A failure reading the names returns an empty
// list. Each orphan is then handled on its own: one that fails stays in the table, is left out of
// the result and is retried on the next run. Index entries are removed only when the indexer is
// ready.
std::vector<std::string> SkillStore::cleanup_orphaned_skills(SkillIndexer* indexer) {
  std::vector<std::string> removed;
  if (!skill_service_) {
    get_logger()->debug("cleanup_orphaned_skills: no skill service, skip");
    return removed;
  }
  std::vector<std::string> orphans;
  try {
    const std::set<std::string> stored = skill_service_->list_all_names();
    std::lock_guard lock(mutex_);
    for (const auto& name : stored) {
      if (!cache_.contains(name)) orphans.push_back(name);
    }
  } catch (const std::exception& e) {
    get_logger()->error("Failed to cleanup orphaned skills: {}", e.what());
    return removed;
  }
  for (const auto& name : orphans) {
    try {
      if (indexer && indexer->is_ready()) indexer->remove(name);
      if (auto row = skill_service_->get_by_name(name)) skill_service_->remove(row->id);
      removed.push_back(name);
      get_logger()->info("Cleaned up orphaned skill: {}", name);
    } catch (const std::exception& e) {
      get_logger()->warn("Failed to clean up orphaned skill '{}': {}", name, e.what());
    }
  }
  if (!removed.empty()) {
    get_logger()->info("Cleanup complete: {} orphaned skill(s) removed", removed.size());
  }
  return removed;
}

// Works on a copy from list_skills, so no lock is held during database calls. New rows are created
// without embeddings; existing rows only get description updates; a failing skill is logged at
// debug level and skipped.
void SkillStore::sync_all_to_db() {
  if (!skill_service_) return;
  const std::vector<Skill> skills = list_skills();
  if (skills.empty()) return;
  int synced = 0;
  for (const auto& skill : skills) {
    try {
      write_row(skill, std::nullopt);
      ++synced;
    } catch (const std::exception& e) {
      get_logger()->debug("sync_all_to_db: skip '{}': {}", skill.name, e.what());
    }
  }
  if (synced > 0) get_logger()->info("Synced {} skill(s) to DB", synced);
}

// First tries the name with dashes made underscores ("get-weather" -> get_weather), then its
// to_kebab_case form made underscores, so "getWeather" reaches get_weather. Both attempts look up
// underscore forms only.
std::optional<Skill> SkillStore::find_by_name(const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (const Skill* hit = cache_.find(dashes_to_underscores(name))) return *hit;
  if (const Skill* hit = cache_.find(dashes_to_underscores(to_kebab_case(name)))) return *hit;
  return std::nullopt;
}

// The folder may lie outside the library and is not copied into it; the skill replaces any cached
// one of the same name, and its row is written without an embedding.
Skill SkillStore::load_from_path(const fs::path& dir) {
  auto loaded = load_skill_from_dir(dir);
  if (!loaded) throw SkillStoreError(loaded.error());
  Skill skill = std::move(loaded).value();
  {
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(skill);
  }
  upsert_row(skill, std::nullopt);
  get_logger()->info("Skill loaded from path and added to cache: {}", skill.name);
  return skill;
}

}  // namespace quorvan::skill
