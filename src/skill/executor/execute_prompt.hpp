// The execution prompt of the skill executor and the pieces that fill it:
// the skill's scripts listing, the references chosen for the request and the
// structured parameters.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skill/skill.hpp"
#include "util/json_util.hpp"

namespace quorvan::skill {

// Placeholders: {skill_name} {description} {skill_content} {query}
// {output_dir} {platform_info} {current_datetime} {current_year}
// {previous_year} {tools_summary} {references_section}.
extern const std::string_view SKILL_EXECUTE_PROMPT;

inline constexpr std::size_t REFERENCE_BUDGET_CHARS = 4000;
inline constexpr std::size_t REFERENCE_PROMPT_CHARS = 2000;

// "## Available Scripts (absolute paths)" and one line per runnable script
// found at any depth of `skill_dir` (sorted by path), with the usage hint;
// empty when the folder does not exist or holds none.
std::string build_scripts_section(const std::filesystem::path& skill_dir);

// (file name, text) pairs chosen for `query`: scored by query words longer
// than three characters (2 for a hit in the file name, 0.5 per word found in
// the text), best first, within `budget` characters; the reference that
// overflows the budget is cut (with "\n... (truncated)") when more than 500
// characters remain, and the walk stops there.
using SelectedReference = std::pair<std::string, std::string>;
std::vector<SelectedReference> select_references(
    const std::map<std::string, std::string>& references, const std::string& query,
    std::size_t budget = REFERENCE_BUDGET_CHARS);

// "## References\n\n" and "### <name>\n<first 2000 characters>\n" per
// reference, separated by blank lines; empty for no references.
std::string build_references_section(const std::vector<SelectedReference>& references);

// "\n---\n\n## Skill Parameters (Structured)\n```json\n<json>\n```\n"; empty
// when `params` is null or an empty object. <json> is the indented form, or
// the compact form when that is longer than PARAMETER_PROMPT_CHARS code
// points, cut there with a note when still longer; a value nested deeper than
// PARAMETER_PROMPT_DEPTH is replaced by a note.
inline constexpr std::size_t PARAMETER_PROMPT_CHARS = 20000;
inline constexpr std::size_t PARAMETER_PROMPT_DEPTH = 64;
std::string build_parameter_section(const ordered_json& params);

// "<system name> <machine>", such as "Linux x86_64".
std::string platform_info();

// The filled prompt for one execution at `now` (local time).
std::string build_execute_prompt(
    const Skill& skill, const std::string& query, const ordered_json& params,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quorvan::skill
