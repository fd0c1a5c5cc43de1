// Reading skills from disk: one folder becomes a `Skill`, a library folder
// becomes a name-to-`Skill` map. Reading never throws and never hangs on a
// bad manifest; failures come back as SkillFileError values naming the folder
// or file, and a library load skips (and logs) every folder that fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "skill/skill.hpp"
#include "skill/skill_map.hpp"
#include "skill/skill_result.hpp"
#include "util/json_util.hpp"

namespace quorvan::skill {

// A SKILL.md larger than this is refused unread. Scripts and reference files
// are read whatever their size.
inline constexpr std::uintmax_t kMaxManifestBytes = 4 * 1024 * 1024;

// The front-matter mapping of a manifest file. Fails with "Invalid SKILL.md:
// missing YAML frontmatter in <path>" when there is none.
SkillResult<ordered_json> parse_skill_md(const std::filesystem::path& skill_md);

// Reads one skill folder. Fails with "Missing SKILL.md in <folder>" (kNotFound),
// the missing-front-matter error above, YAML errors, or record validation
// errors (a front-matter value of the wrong type).
SkillResult<Skill> load_skill_from_dir(const std::filesystem::path& dir);

struct LibraryLoad {
  SkillMap skills;
  // Folder name and error message of every folder that failed to load.
  std::vector<std::pair<std::string, std::string>> failures;
};

// Reads every sub-folder with a SKILL.md, in name order. Later folders win
// name collisions. A missing library folder gives an empty result.
LibraryLoad load_library(const std::filesystem::path& library_dir);

// load_library without the failure list.
SkillMap load_all_skills(const std::filesystem::path& library_dir);

}  // namespace quorvan::skill
