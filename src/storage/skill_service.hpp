// Typed access to the `skills` table.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/base_service.hpp"
#include "storage/records.hpp"

namespace quorvan::storage {

class SkillService : public BaseService {
 public:
  using BaseService::BaseService;

  // Status "active", both timestamps now. A name that exists already fails
  // with ConstraintError.
  SkillRead create(const SkillCreate& data);
  std::optional<SkillRead> get(const std::string& id);
  std::optional<SkillRead> get_by_name(const std::string& name);
  std::optional<SkillWithEmbedding> get_with_embedding(const std::string& name);
  // Set fields replace the stored ones; updated_at becomes now.
  std::optional<SkillRead> update(const std::string& id, const SkillUpdate& data);
  bool remove(const std::string& id);
  // Active skills by ascending name.
  std::vector<SkillRead> list_active(int limit = 1000);
  // Active skills of one category by ascending name, without limit.
  std::vector<SkillRead> list_by_category(const std::string& category);
  // Every stored name, whatever the status.
  std::set<std::string> list_all_names();
};

}  // namespace quorvan::storage
