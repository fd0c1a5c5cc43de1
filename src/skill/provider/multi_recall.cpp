/*
 * Builds recall candidates in two passes that share a set of taken names. First each local skill
 * is added with score 1.0 and its Skill attached. Then the optional catalog is searched, and hits
 * whose names are already taken are dropped. A failing catalog search falls back to local results
 * with a warning, while Cancelled is rethrown.
 */
#include "skill/provider/multi_recall.hpp"

#include <set>

#include "skill/retrieval/cloud_catalog.hpp"
#include "util/logger.hpp"

namespace quorvan::skill {

MultiRecall::MultiRecall(std::shared_ptr<RemoteCloudCatalog> catalog)
    : catalog_(std::move(catalog)) {}

std::vector<RecallCandidate> MultiRecall::recall(const std::string& query,
                                                 const SkillMap& local_cache, int cloud_k,
                                                 const CancelToken& cancel) {
  auto log = get_logger();
  std::vector<RecallCandidate> candidates;
  std::set<std::string> names;
  for (const auto& skill : local_cache) {
    // Local skills are appended before their names are recorded, so repeated local names are all
    // kept.
    candidates.push_back({skill.name, skill.description, "local", 1.0, "local", skill});
    names.insert(skill.name);
  }
  const std::size_t local = candidates.size();
  log->debug("[RECALL] Local: {} skills returned", local);
  if (catalog_) {
    try {
      for (auto& hit : catalog_->search(query, cloud_k, cancel)) {
        // A false second from insert means the name was seen before, whether locally or earlier in
        // these hits.
        if (!names.insert(hit.name).second) continue;
        candidates.push_back(
            {hit.name, hit.description, "cloud", hit.score, "cloud", std::nullopt});
      }
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      log->warn("[RECALL] Cloud recall failed: {}", e.what());
    }
  }
  log->info("[RECALL] MultiRecall: query={} → {} candidates (local={}, cloud={})", query,
            candidates.size(), local, candidates.size() - local);
  return candidates;
}

}  // namespace quorvan::skill
