/*
 * Builds the parts of the system prompt that need no manager state: the identity section with
 * local time, runtime and workspace paths, the runtime-behaviour rules for a turn's mode, the
 * skills section and the sorted skill list. Each builder returns a plain string. join_sections
 * glues the non-empty ones with SECTION_SEPARATOR, so a builder that returns "" simply drops out
 * of the prompt. Templates come from the prompts module and are filled by placeholder name.
 */
#include "context/system_prompt.hpp"

#include <algorithm>
#include <ctime>

#include "context/history.hpp"
#include "context/runtime_info.hpp"
#include "prompts/prompts.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::context {

namespace {

// Converts to local broken-down time with the reentrant localtime_r, so concurrent callers do not
// share a static result buffer.
std::tm local_tm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string format_tm(const std::tm& tm, const char* format) {
  char buffer[64];
  // strftime returns 0 when the result does not fit, which gives an empty string here; the formats
  // used in this file are far shorter than 64 bytes.
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

}  // namespace

std::string runtime_description() {
  return os_display_name() + " " + machine_name() + ", Python " + skill_python_version();
}

std::string format_prompt_time(std::chrono::system_clock::time_point when) {
  static constexpr const char* WEEKDAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
  const std::tm tm = local_tm(when);
  // The modulo keeps the table index within 0 to 6; for example tm_wday 3 picks Wednesday, giving
  // a text ending in " 14:05 (Wednesday)".
  return format_tm(tm, "%Y-%m-%d %H:%M") + " (" + WEEKDAYS[tm.tm_wday % 7] + ")";
}

std::string build_identity_section(const std::filesystem::path& workspace,
                                   const std::filesystem::path& skills_dir,
                                   const std::string& agent_profile_section,
                                   std::chrono::system_clock::time_point now) {
  using namespace prompts;
  // Converted once because the path appears both in the workspace note and in the [Environment]
  // block.
  const std::string workspace_text = workspace.string();
  std::string section =
      fill_template(IDENTITY_SECTION,
                    {{"identity_opening", std::string(AGENT_IDENTITY_OPENING)},
                     {"current_time", format_prompt_time(now)},
                     {"current_year", format_tm(local_tm(now), "%Y")},
                     {"runtime", runtime_description()},
                     {"workspace_paths_note",
                      fill_template(WORKSPACE_PATHS_NOTE, {{"workspace_path", workspace_text}})},
                     {"execution_constraints", std::string(EXECUTION_CONSTRAINTS_SECTION)},
                     {"important_direct_reply", std::string(IMPORTANT_DIRECT_REPLY)}});
  section += "\n\n[Environment]\n- Workspace: " + workspace_text +
             "\n- Skills: " + skills_dir.string() + "\n[/Environment]";
  if (!agent_profile_section.empty()) section += "\n\n" + agent_profile_section;
  return section;
}

std::string build_runtime_behavior_section(const std::string& mode, bool intent_shifted) {
  std::string section =
      "## runtime_behavior\n"
      "- Prefer direct concise reply for simple chit-chat; avoid unnecessary tool calls.\n"
      "- For task-oriented requests, use tools/skills step-by-step.";
  // When both notes apply, the intent-shift note comes before the direct-mode note.
  if (intent_shifted) {
    section +=
        "\n- Current user intent has shifted from previous turns; prioritize latest user "
        "message.";
  }
  if (is_direct_mode(mode)) {
    section +=
        "\n- This turn is classified as direct. Answer directly unless the user explicitly "
        "asks for tools.";
  }
  return section;
}

std::string build_skills_section(const std::string& skills_summary,
                                 const std::string& matched_skills_context) {
  if (!skills_summary.empty()) {
    std::string section =
        prompts::fill_template(prompts::SKILLS_SECTION, {{"skills_summary", skills_summary}});
    if (!matched_skills_context.empty()) section += "\n\n" + matched_skills_context;
    return section;
  }
  // With no skill list, the matched context is returned bare, without the SKILLS_SECTION wrapper;
  // when it is empty too, the result is "" and join_sections skips it.
  return matched_skills_context;
}

std::string join_sections(const std::vector<std::string>& sections) {
  std::string out;
  for (const auto& section : sections) {
    // Empty sections are skipped before any separator is added, so {"A", "", "B"} gives
    // "A\n\n---\n\nB" with no doubled separator.
    if (section.empty()) continue;
    if (!out.empty()) out += SECTION_SEPARATOR;
    out += section;
  }
  return out;
}

std::string format_skill_list(const std::vector<SkillLine>& skills) {
  std::vector<std::string> lines;
  lines.reserve(skills.size());
  for (const auto& skill : skills) {
    std::string description = strip_whitespace(skill.description);
    // Length is counted in code points, not bytes: a 450-character description becomes its first
    // 397 characters plus "...", exactly 400.
    if (utf8_length(description) > SKILL_DESCRIPTION_MAX_CHARS) {
      description = utf8_truncate(description, SKILL_DESCRIPTION_MAX_CHARS - 3) + "...";
    }
    lines.push_back("- **" + strip_whitespace(skill.name) + "**: " + description);
  }
  // Byte order of UTF-8 text is code-point order (std::string compares bytes
  // as unsigned).
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace quorvan::context
