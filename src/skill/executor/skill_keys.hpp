// The API-key check run before a skill executes: which keys are configured,
// and which of a skill's required keys are missing.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "skill/skill.hpp"

namespace quorvan::skill {

// Whether every required key of a skill is configured, and the missing ones
// in declaration order.
struct SkillKeyCheck {
  bool ok = true;
  std::vector<std::string> missing;
};

// Configured API-key names: the configuration's `env` entries with non-empty
// text values whose upper-cased name contains "KEY" (added upper-cased), and
// the process environment's non-empty variables whose name contains "KEY".
std::set<std::string> get_available_keys();

// Compares the skill's `required_keys` with get_available_keys() by exact
// name; a skill without required keys always passes (a required name without
// "KEY" is never found).
SkillKeyCheck check_skill_keys(const Skill& skill);

}  // namespace quorvan::skill
