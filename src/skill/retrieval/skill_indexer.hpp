// Keeps the vector index in step with the skill library. Without an index
// every operation does nothing and reports false or 0.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "skill/retrieval/embedding_recall.hpp"
#include "skill/skill.hpp"

namespace quorvan::skill {

class SkillIndexer {
 public:
  explicit SkillIndexer(std::shared_ptr<EmbeddingRecall> recall = nullptr);

  bool is_ready() const;
  bool ensure_ready(const CancelToken& cancel = {});
  // Stores the skill's embedding text under its name; failures are logged.
  bool index(const Skill& skill, const CancelToken& cancel = {});
  int index_batch(const std::vector<Skill>& skills, const CancelToken& cancel = {});
  void remove(const std::string& name);
  int cleanup_orphans(const std::set<std::string>& valid_names);

  const std::shared_ptr<EmbeddingRecall>& recall() const { return recall_; }

 private:
  std::shared_ptr<EmbeddingRecall> recall_;
};

}  // namespace quorvan::skill
