// The skill library in memory: every skill of the skills folder by name
// (`local_cache`), with the operations that add, remove and pick up skills
// and mirror them into the `skills` table. Database steps log and swallow
// their errors: an unavailable database never stops work on disk.
//
// Thread safety: the cache is guarded by a mutex; lookups return copies.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "skill/skill.hpp"
#include "skill/skill_map.hpp"
#include "skill/skill_result.hpp"
#include "storage/sqlite_connection.hpp"

namespace quorvan::storage {
class SkillService;
}

namespace quorvan::skill {

class EmbeddingClient;
class SkillIndexer;

// A skill could not be read or written; carries the file error.
class SkillStoreError : public std::runtime_error {
 public:
  explicit SkillStoreError(SkillFileError error)
      : std::runtime_error(error.message), error_(std::move(error)) {}
  const SkillFileError& error() const { return error_; }

 private:
  SkillFileError error_;
};

class SkillStore {
 public:
  // Reads the whole library and logs the folder, the count and the sorted names.
  explicit SkillStore(std::filesystem::path skills_directory,
                      std::shared_ptr<storage::SkillService> skill_service = nullptr,
                      std::shared_ptr<EmbeddingClient> embedding_client = nullptr);

  const std::filesystem::path& skills_directory() const { return skills_directory_; }

  // A copy of the cache, in insertion order.
  SkillMap local_cache() const;
  std::vector<Skill> list_skills() const;
  std::size_t size() const;

  // Embeds (when a client is present), writes the skill to disk, caches it
  // and creates or updates its row. Throws SkillStoreError when writing
  // fails; cache and database are then unchanged.
  void add_skill(Skill skill);
  // False when the name is not cached. Otherwise deletes its folder (only a
  // folder inside the library), the cache entry and the row.
  bool remove_skill(const std::string& name);
  // Loads library folders whose skill name is not cached yet; returns how many.
  int refresh_from_disk();
  // Deletes rows (and, with a ready indexer, embeddings) of skills no longer
  // cached; returns their names.
  std::vector<std::string> cleanup_orphaned_skills(SkillIndexer* indexer = nullptr);
  // Creates or updates the row of every cached skill.
  void sync_all_to_db();
  // By snake_case and kebab-case forms: "get-weather", "getWeather" -> get_weather.
  std::optional<Skill> find_by_name(const std::string& name) const;
  // Reads one skill folder (anywhere), caches it and writes its row. Throws
  // SkillStoreError with the read error.
  Skill load_from_path(const std::filesystem::path& dir);

 private:
  // Creates the row, or updates the description of an existing one. Throws.
  void write_row(const Skill& skill, const std::optional<storage::Bytes>& embedding);
  void upsert_row(const Skill& skill, const std::optional<storage::Bytes>& embedding);
  void delete_row(const std::string& name);
  std::optional<storage::Bytes> embed(const Skill& skill);

  std::filesystem::path skills_directory_;
  std::shared_ptr<storage::SkillService> skill_service_;
  std::shared_ptr<EmbeddingClient> embedding_client_;
  mutable std::mutex mutex_;
  SkillMap cache_;
};

}  // namespace quorvan::skill
