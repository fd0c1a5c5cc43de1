// Writing skills: a new SKILL.md from a few fields, execution metadata put
// into an existing manifest, and a `Skill` saved as a folder of a library.
// Nothing here throws; nothing is ever written outside the library folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skill/skill.hpp"
#include "skill/skill_result.hpp"
#include "util/json_util.hpp"

namespace quorvan::skill {

struct SkillExample {
  std::optional<std::string> title;  // "Example <n>" when absent
  std::string code;                  // "# Add example here" when empty
};

struct ManifestOptions {
  std::string license;
  std::string compatibility;
  ordered_json metadata = ordered_json::object();
  std::vector<std::string> allowed_tools;
  std::string instructions;
  std::vector<SkillExample> examples;
};

// A complete manifest. Fails (kInvalidManifest) with "Invalid name: ",
// "Invalid description: " or "Invalid compatibility: " and the validation
// message.
SkillResult<std::string> generate_skill_md(const std::string& name, const std::string& description,
                                           const ManifestOptions& options = {});

// `text` with top-level `execution_mode` and `entry_script` set in its front
// matter (existing keys keep their place) and the body kept byte for byte.
// Unchanged when neither is given, or the front matter is missing or not a
// mapping.
std::string inject_execution_meta(const std::string& text, std::optional<ExecutionMode> mode,
                                  const std::optional<std::string>& entry_script);

// Writes `skill` as <library_dir>/<kebab-case name>: program code as
// scripts/<name>.py plus a generated manifest; manifest text with its
// execution metadata; other text as the instructions of a generated manifest.
// Sets the record's `source_dir` (and `execution_mode` when absent) and
// returns the folder. Fails without writing when the name would leave the
// library (".." or separators, or a symbolic link pointing out) or the
// generated manifest is invalid.
SkillResult<std::filesystem::path> save_skill_to_disk(Skill& skill,
                                                      const std::filesystem::path& library_dir);

}  // namespace quorvan::skill
