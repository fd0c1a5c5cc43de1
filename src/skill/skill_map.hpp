// Skills keyed by name, kept in insertion order. Replacing an entry keeps its
// place, so listings follow the order in which names were first added.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "skill/skill.hpp"

namespace quorvan::skill {

class SkillMap {
 public:
  using const_iterator = std::vector<Skill>::const_iterator;

  // Adds `skill` under its name or replaces the entry of that name in place.
  void insert_or_assign(Skill skill);
  bool erase(std::string_view name);

  const Skill* find(std::string_view name) const;
  Skill* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  std::size_t size() const { return skills_.size(); }
  bool empty() const { return skills_.empty(); }
  const_iterator begin() const { return skills_.begin(); }
  const_iterator end() const { return skills_.end(); }

 private:
  std::vector<Skill> skills_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace quorvan::skill
