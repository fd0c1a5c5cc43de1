// Merging local skills and cloud catalog hits into one candidate list: every
// local skill first (score 1.0, cache order), then the catalog's hits whose
// names are not local (a local skill always wins over a cloud one).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skill/skill.hpp"
#include "skill/skill_map.hpp"
#include "util/cancel.hpp"

namespace quorvan::skill {

class RemoteCloudCatalog;

struct RecallCandidate {
  std::string name;
  std::string description;
  std::string source;  // "local" or "cloud"
  double score = 0.0;
  std::string match_type;
  std::optional<Skill> skill;  // local candidates only
};

class MultiRecall {
 public:
  explicit MultiRecall(std::shared_ptr<RemoteCloudCatalog> catalog = nullptr);

  std::vector<RecallCandidate> recall(const std::string& query, const SkillMap& local_cache,
                                      int cloud_k = 5, const CancelToken& cancel = {});

 private:
  std::shared_ptr<RemoteCloudCatalog> catalog_;
};

}  // namespace quorvan::skill
