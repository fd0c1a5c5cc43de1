// The skill step of the start-up sequence: built-in and project skills are
// synchronised into the library, the library is read and mirrored into the
// database, and rows of skills no longer on disk are removed. The vector
// index is not made ready here, so its entries are left as they are. The
// whole step runs under the library's lock (library_layout.hpp), one process
// at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvan::storage {
class SkillService;
}

namespace quorvan::skill {

class EmbeddingClient;
class SkillInitializer;
class SkillStore;

struct StartupSkillSync {
  std::vector<std::string> builtin_synced;
  std::vector<std::string> workspace_synced;
  int loaded_from_disk = 0;
  std::vector<std::string> orphans_removed;
  std::size_t local_skills = 0;
  // The library as the step left it, for the first gateway of the process
  // (create_gateway(store)), which then need not read it again; null when
  // the step replaced skills after reading it.
  std::shared_ptr<SkillStore> store;
};

// The embedding client skills.retrieval.embedding_base_url asks for (with
// embedding_api_key and embedding_model), or null when it is not set or
// cannot be used (then one warning per process says so).
std::shared_ptr<EmbeddingClient> embedding_client_from_config();

// The step with explicit parts (`db_path` for the vector index).
StartupSkillSync sync_skills_at_startup(SkillInitializer& initializer,
                                        std::shared_ptr<storage::SkillService> skill_service,
                                        std::shared_ptr<EmbeddingClient> embedding_client,
                                        const std::filesystem::path& db_path);

// The step as start-up runs it: parts from g_config and the process's
// database manager. Throws what the parts throw; the caller logs and goes on.
StartupSkillSync sync_skills_at_startup();

}  // namespace quorvan::skill
