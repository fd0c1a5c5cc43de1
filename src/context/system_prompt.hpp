// The sections of the system prompt that do not depend on a manager's state,
// and the skill list text.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvan::context {

// Separator between system-prompt sections.
inline constexpr const char* SECTION_SEPARATOR = "\n\n---\n\n";
// Skill descriptions longer than this are cut to 397 characters and "...".
inline constexpr std::size_t SKILL_DESCRIPTION_MAX_CHARS = 400;

// "<os> <arch>, Python <version>" (os "macOS" for Darwin); the version of the
// interpreter skills run with, "unknown" when there is none.
std::string runtime_description();

// "YYYY-MM-DD HH:MM (Weekday)" in local time, the weekday's English name.
std::string format_prompt_time(std::chrono::system_clock::time_point when);

// IDENTITY_SECTION filled in, an empty line, the four-line [Environment]
// block and, when `agent_profile_section` is non-empty, an empty line and it.
std::string build_identity_section(const std::filesystem::path& workspace,
                                   const std::filesystem::path& skills_dir,
                                   const std::string& agent_profile_section,
                                   std::chrono::system_clock::time_point now);

// The "## runtime_behavior" lines for a mode.
std::string build_runtime_behavior_section(const std::string& mode, bool intent_shifted);

// SKILLS_SECTION with the skill list followed by an empty line and the
// matched skills context (when given); the context alone when the list is
// empty; "" when both are.
std::string build_skills_section(const std::string& skills_summary,
                                 const std::string& matched_skills_context);

// The non-empty sections joined with SECTION_SEPARATOR.
std::string join_sections(const std::vector<std::string>& sections);

struct SkillLine {
  std::string name;
  std::string description;
};

// "- **name**: description" per skill (both trimmed, descriptions over 400
// characters cut to 397 + "..."), sorted in code-point order, joined with
// line feeds.
std::string format_skill_list(const std::vector<SkillLine>& skills);

}  // namespace quorvan::context
