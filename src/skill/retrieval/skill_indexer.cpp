/*
 * Turns each skill into embedding text and passes it to the shared EmbeddingRecall. Every
 * operation is guarded by the recall existing and being ready, and reports false or 0 otherwise.
 * Cancellation is rethrown; other errors are logged.
 */
#include "skill/retrieval/skill_indexer.hpp"

#include "util/logger.hpp"

namespace quorvan::skill {

SkillIndexer::SkillIndexer(std::shared_ptr<EmbeddingRecall> recall) : recall_(std::move(recall)) {}

bool SkillIndexer::is_ready() const {
  return recall_ && recall_->is_ready();
}

bool SkillIndexer::ensure_ready(const CancelToken& cancel) {
  return recall_ ? recall_->ensure_ready(cancel) : false;
}

// The skill name is the row key, so indexing a skill again replaces its earlier vector.
bool SkillIndexer::index(const Skill& skill, const CancelToken& cancel) {
  if (!is_ready()) return false;
  try {
    return recall_->upsert(skill.name, skill.to_embedding_text(), cancel);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    get_logger()->warn("Skill index failed for '{}': {}", skill.name, e.what());
    return false;
  }
}

// The return value comes from upsert_batch, so it is either `skills.size()` or 0.
int SkillIndexer::index_batch(const std::vector<Skill>& skills, const CancelToken& cancel) {
  if (!is_ready() || skills.empty()) return 0;
  try {
    std::vector<std::pair<std::string, std::string>> items;
    items.reserve(skills.size());
    for (const auto& skill : skills) items.emplace_back(skill.name, skill.to_embedding_text());
    return recall_->upsert_batch(items, cancel);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    get_logger()->warn("Batch skill index failed: {}", e.what());
    return 0;
  }
}

void SkillIndexer::remove(const std::string& name) {
  if (is_ready()) recall_->remove({name});
}

// No readiness check is needed here: when the index is not ready, get_indexed_names returns an
// empty set and nothing is removed.
int SkillIndexer::cleanup_orphans(const std::set<std::string>& valid_names) {
  return recall_ ? recall_->cleanup_orphans(valid_names) : 0;
}

}  // namespace quorvan::skill
