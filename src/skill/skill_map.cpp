/*
 * Keeps skills in a vector for insertion order, plus an index from each name to its vector
 * position. Every change must leave each index entry pointing at the skill of that name.
 */
#include "skill/skill_map.hpp"

namespace quorvan::skill {

void SkillMap::insert_or_assign(Skill skill) {
  auto it = index_.find(skill.name);
  if (it != index_.end()) {
    skills_[it->second] = std::move(skill);
    return;
  }
  index_.emplace(skill.name, skills_.size());
  skills_.push_back(std::move(skill));
}

bool SkillMap::erase(std::string_view name) {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return false;
  skills_.erase(skills_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Erasing shifts later skills down one slot, so the whole index is rebuilt from the vector.
  index_.clear();
  for (std::size_t i = 0; i < skills_.size(); ++i) index_.emplace(skills_[i].name, i);
  return true;
}

const Skill* SkillMap::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &skills_[it->second];
}

Skill* SkillMap::find(std::string_view name) {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &skills_[it->second];
}

}  // namespace quorvan::skill
