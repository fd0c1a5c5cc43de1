/*
 * Collects the API-key names that count as configured, from the loaded configuration's env map and
 * from the process environment, into one set, and compares a skill's required keys against that
 * set.
 */
#include "skill/executor/skill_keys.hpp"

#include <cctype>
#include <exception>
#include <string_view>

#include "config/config_manager.hpp"
#include "util/json_util.hpp"

extern char** environ;

namespace quorvan::skill {

std::set<std::string> get_available_keys() {
  std::set<std::string> keys;
  try {
    if (g_config.is_loaded()) {
      const ordered_json env = g_config.get_env();
      if (env.is_object()) {
        for (const auto& [name, value] : env.items()) {
          // Entries whose value is not text or is empty are skipped, so a key set to an empty
          // string counts as absent.
          if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
          std::string upper = name;
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          // Only configuration names are upper-cased before the "KEY" test: "api_key" is stored as
          // "API_KEY". Environment names are kept as written, so "my_key" from the environment
          // never matches.
          if (upper.find("KEY") != std::string::npos) keys.insert(upper);
        }
      }
    }
  } catch (const std::exception&) {
    // An unreadable configuration contributes nothing.
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    const std::size_t eq = item.find('=');
    // An entry with no '=' or with an empty value (such as "A_KEY=") is skipped.
    if (eq == std::string_view::npos || eq + 1 == item.size()) continue;
    const std::string_view name = item.substr(0, eq);
    if (name.find("KEY") != std::string_view::npos) keys.emplace(name);
  }
  return keys;
}

SkillKeyCheck check_skill_keys(const Skill& skill) {
  SkillKeyCheck check;
  if (skill.required_keys.empty()) return check;
  const std::set<std::string> available = get_available_keys();
  for (const auto& key : skill.required_keys) {
    if (!available.contains(key)) check.missing.push_back(key);
  }
  // ok follows missing alone; a skill without required keys has already returned with the default
  // ok of true.
  check.ok = check.missing.empty();
  return check;
}

}  // namespace quorvan::skill
