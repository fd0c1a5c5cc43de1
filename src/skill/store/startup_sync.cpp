/*
 * Runs the start-up skill step under the library's file lock: it reads the library into a
 * SkillStore, copies built-in and project skills into the library, picks up newly added folders,
 * mirrors the cache into the database and drops rows of skills no longer cached, logging each step
 * and collecting counts into StartupSkillSync. The store reads the library before the copies, so a
 * skill the copies replaced keeps its old cached form; for that reason the store is handed back
 * only when nothing was copied. embedding_client_from_config builds the optional embedding client
 * from settings.
 */
#include "skill/store/startup_sync.hpp"

#include <mutex>
#include <optional>

#include "config/config_manager.hpp"
#include "skill/retrieval/embedding_client.hpp"
#include "skill/retrieval/embedding_recall.hpp"
#include "skill/retrieval/skill_indexer.hpp"
#include "skill/store/library_layout.hpp"
#include "skill/store/skill_initializer.hpp"
#include "skill/store/skill_store.hpp"
#include "storage/skill_service.hpp"
#include "util/file_lock.hpp"
#include "util/logger.hpp"

namespace quorvan::skill {

namespace {
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}
}  // namespace

// Returns null when the base URL is unset or empty; a missing API key becomes an empty string.
// Only EmbeddingConfigError is absorbed here; any other exception from the client's constructor
// reaches the caller.
std::shared_ptr<EmbeddingClient> embedding_client_from_config() {
  const auto skills = g_config.skills();
  const auto& retrieval = skills->retrieval;
  if (!retrieval.embedding_base_url || retrieval.embedding_base_url->empty()) return nullptr;
  EmbeddingClientConfig config;
  config.base_url = *retrieval.embedding_base_url;
  config.api_key = retrieval.embedding_api_key.value_or("");
  config.model = retrieval.embedding_model;
  try {
    return std::make_shared<EmbeddingClient>(config);
  } catch (const EmbeddingConfigError&) {
    // A setting the program cannot use turns the feature off; it never stops
    // start-up or a message. Said once per process, without the value (it
    // may carry credentials).
    static std::once_flag warned;
    // The once_flag is static, so across all calls in a process the warning is logged at most
    // once.
    std::call_once(warned, [] {
      get_logger()->warn(
          "skills.retrieval.embedding_base_url is not usable (it needs a scheme and a host, "
          "e.g. https://api.example.com/v1): skill search by meaning is off");
    });
    return nullptr;
  }
}

StartupSkillSync sync_skills_at_startup(SkillInitializer& initializer,
                                        std::shared_ptr<storage::SkillService> skill_service,
                                        std::shared_ptr<EmbeddingClient> embedding_client,
                                        const std::filesystem::path& db_path) {
  auto log = get_logger();
  StartupSkillSync out;
  // Processes starting together (the window and a terminal command, parallel
  // scripts) take turns: each finds the library and the database as the
  // previous one left them.
  const std::filesystem::path library = initializer.skills_dir();
  // create_directories throws std::filesystem::error when the folder cannot be made, which ends
  // the step before any lock is taken or any skill is touched.
  std::filesystem::create_directories(library);
  // The lock object lives until the function returns, so it spans every step below.
  std::optional<FileLock> lock =
      FileLock::acquire(library_lock_file(library), CancelToken(), std::chrono::milliseconds(20));

  auto store =
      std::make_shared<SkillStore>(initializer.skills_dir(), skill_service, embedding_client);
  // cleanup_orphaned_skills removes index entries only when this indexer reports ready.
  SkillIndexer indexer(std::make_shared<EmbeddingRecall>(db_path, embedding_client));

  log->info("[bootstrap] Step 1a: syncing builtin skills...");
  out.builtin_synced = initializer.sync_builtin_skills();
  if (out.builtin_synced.empty()) {
    log->info("[bootstrap] All builtin skills are up to date");
  } else {
    log->info("[bootstrap] Synced {} builtin skill(s): {}", out.builtin_synced.size(),
              joined(out.builtin_synced));
  }
  log->info("[bootstrap] Step 1b: syncing workspace skills...");
  out.workspace_synced = initializer.sync_workspace_skills();
  if (out.workspace_synced.empty()) {
    log->info("[bootstrap] All workspace skills are up to date");
  } else {
    log->info("[bootstrap] Synced {} workspace skill(s): {}", out.workspace_synced.size(),
              joined(out.workspace_synced));
  }
  log->info("[bootstrap] Step 2: refreshing skills from disk...");
  // Only folders the constructor's read did not cache are added here, which includes skills the
  // syncs above newly created.
  out.loaded_from_disk = store->refresh_from_disk();
  if (out.loaded_from_disk > 0) {
    log->info("[bootstrap] Loaded {} new skill(s) from disk", out.loaded_from_disk);
  }
  log->info("[bootstrap] Step 3: syncing local skills to database...");
  // Creating rows for every cached skill and then dropping rows whose names the cache lacks leaves
  // the table holding the cached names, apart from steps whose failures were logged.
  store->sync_all_to_db();
  log->info("[bootstrap] Step 4: cleaning up orphaned skills from database...");
  out.orphans_removed = store->cleanup_orphaned_skills(&indexer);
  if (out.orphans_removed.empty()) {
    log->info("[bootstrap] No orphaned skills found");
  } else {
    log->info("[bootstrap] Cleaned up {} orphaned skill(s): {}", out.orphans_removed.size(),
              joined(out.orphans_removed));
  }
  out.local_skills = store->size();
  // The store read the library before the copies above; a skill replaced by
  // them is only current in a fresh read.
  if (out.builtin_synced.empty() && out.workspace_synced.empty()) out.store = store;
  log->info("[bootstrap] Skill sync completed: {} local skills", out.local_skills);
  return out;
}

// A new SkillService is made for each call; the SkillInitializer constructor throws
// std::runtime_error when the built-in skills folder is missing, and that reaches the caller.
StartupSkillSync sync_skills_at_startup() {
  SkillInitializer initializer;
  return sync_skills_at_startup(initializer, std::make_shared<storage::SkillService>(),
                                embedding_client_from_config(), g_config.get_db_path());
}

}  // namespace quorvan::skill
