// The execution prompt: the template word for word, the scripts listing, the
// reference selection within its budget, and the parameter section.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "config/config_manager.hpp"
#include "sandbox_fixture.hpp"
#include "skill/executor/execute_prompt.hpp"
#include "skill/tools/registry.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {
namespace fs = std::filesystem;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

// Checks the raw template before any filling: its opening and closing text word for word, 61
// newlines in all, and how often each placeholder appears, so any change to its wording fails
// here.
TEST(ExecutePrompt, TemplateHasTheDocumentedShape) {
  const std::string_view prompt = SKILL_EXECUTE_PROMPT;
  EXPECT_TRUE(prompt.starts_with(
      "You are a skill executor. Follow the skill specification to fulfill the user's "
      "request.\n\n## Skill: {skill_name}\n{description}\n\n## Skill Content\n"));
  EXPECT_TRUE(prompt.ends_with("absolute path for saving files.\n\n{references_section}\n"));
  std::size_t lines = 0;
  for (char c : prompt) lines += c == '\n';
  EXPECT_EQ(lines, 61u);
  // The search resumes one character after each match, which would also find overlapping matches;
  // the placeholders counted here cannot overlap themselves, so this is a plain count.
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = prompt.find(needle); at != std::string_view::npos;
         at = prompt.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("{output_dir}"), 5u);
  EXPECT_EQ(count("{current_year}"), 3u);
  EXPECT_EQ(count("{skill_name}"), 2u);
  EXPECT_EQ(count("{platform_info}"), 2u);
  EXPECT_NE(prompt.find("return a complete Python script in a ```python code block.\n"),
            std::string_view::npos);
  // This non-ASCII phrase is part of the template and must stay byte for byte.
  EXPECT_NE(prompt.find("\"latest/recent/最新\""), std::string_view::npos);
}

TEST(ExecutePrompt, ReferencesAreScoredByQueryWordsAndCutToTheBudget) {
  std::map<std::string, std::string> refs = {
      {"alpha.md", "nothing relevant"},
      {"tables.md", "how to merge"},
      {"zeta.md", "pdf tables inside"},
  };
  // alpha.md matches no query word and is left out, and the higher-scoring tables.md comes before
  // zeta.md.
  auto chosen = select_references(refs, "Merge PDF tables");
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].first, "tables.md");  // 2 + 0.5
  EXPECT_EQ(chosen[1].first, "zeta.md");    // 1.0

  auto none_match = select_references(refs, "a to do");
  ASSERT_EQ(none_match.size(), 1u);  // nothing scores: only the first is taken
  EXPECT_EQ(none_match[0].first, "alpha.md");

  // Two limits apply to one long text. Selection cuts the 4500 characters to 4000 and appends a
  // truncation note, then build_references_section keeps only the first 2000 of those and drops
  // the note.
  const std::string long_text(4500, 'x');
  auto cut = select_references({{"big.md", long_text}}, "query");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].second, std::string(4000, 'x') + "\n... (truncated)");
  const std::string section = build_references_section(cut);
  EXPECT_EQ(section, "## References\n\n### big.md\n" + std::string(2000, 'x') + "\n");

  // Small ones fit after a large one; once 200 characters are left, a
  // reference that does not fit is not cut and the walk stops.
  auto budget = select_references(
      {{"a-query.md", std::string(3800, 'a')}, {"b-query.md", "short"}, {"c-query.md", "x"}},
      "query");
  // Here 3800 + 5 + 1 characters are all taken.
  ASSERT_EQ(budget.size(), 3u);
  auto stopped = select_references({{"a-query.md", std::string(3800, 'a')},
                                    {"b-query.md", std::string(300, 'b')},
                                    {"c-query.md", "x"}},
                                   "query");
  // With 300 characters, b no longer fits; the one-character c would fit, but it is not tried once
  // the walk stops.
  ASSERT_EQ(stopped.size(), 1u);

  EXPECT_EQ(build_references_section({{"a.md", "A"}, {"b.md", "B"}}),
            "## References\n\n### a.md\nA\n\n### b.md\nB\n");
  // With no references there is no fallback entry either.
  EXPECT_TRUE(select_references({}, "query").empty());
}

// A folder that does not exist and one with no scripts folder both give an empty section; files
// outside scripts/ are not listed.
TEST(ExecutePrompt, ScriptsSectionListsRunnableFilesByAbsolutePath) {
  TempDir dir;
  const fs::path skill = dir.path() / "s";
  EXPECT_EQ(build_scripts_section(skill), "");
  write_file(skill / "SKILL.md", "x");
  write_file(skill / "README.txt", "x");
  EXPECT_EQ(build_scripts_section(skill), "");
  write_file(skill / "scripts" / "b.py", "");
  // __init__.py is left out, while files in subfolders of scripts/ are listed.
  write_file(skill / "scripts" / "__init__.py", "");
  write_file(skill / "scripts" / "deep" / "a.sh", "");
  const std::string b = (skill / "scripts" / "b.py").string();
  const std::string a = (skill / "scripts" / "deep" / "a.sh").string();
  // The example bash line uses b.py, the first path listed.
  EXPECT_EQ(build_scripts_section(skill),
            "## Available Scripts (absolute paths)\n- `" + b + "`\n- `" + a +
                "`\n\nUse `bash` tool to run these scripts, e.g.:\n  bash: python " + b +
                " <args>\nIMPORTANT: Use the absolute paths above directly. Do NOT cd to "
                "workspace before running scripts.\nNote: `python` will be resolved to the uv "
                "sandbox interpreter.");
}

TEST(ExecutePrompt, ParameterSection) {
  // An empty object and null both give no section at all, rather than an empty JSON block.
  EXPECT_EQ(build_parameter_section(ordered_json::object()), "");
  EXPECT_EQ(build_parameter_section(nullptr), "");
  // The section opens with a separator line and holds the JSON indented by two spaces, with
  // non-ASCII text written as is rather than escaped.
  EXPECT_EQ(build_parameter_section({{"city", "北京"}, {"n", 2}}),
            "\n---\n\n## Skill Parameters (Structured)\n```json\n{\n  \"city\": \"北京\",\n  "
            "\"n\": 2\n}\n```\n");
}

TEST(ExecutePrompt, FilledPromptForAKnowledgeSkill) {
  testing::SandboxHome home(false);
  Skill skill;
  skill.name = "demo_skill";
  skill.description = "Does demo things.";
  skill.content = "Follow the demo steps.";
  skill.references = {{"demo.md", "demo reference"}};
  std::tm when{};
  when.tm_year = 2026 - 1900;
  // Months count from zero, so 2 is March. mktime reads these fields as local time, and tm_isdst
  // -1 lets it work out daylight saving, so the TODAY line prints the same wall-clock time in any
  // zone.
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  when.tm_isdst = -1;
  const auto now = std::chrono::system_clock::from_time_t(std::mktime(&when));
  const std::string prompt =
      build_execute_prompt(skill, "run the demo", {{"request", "run the demo"}}, now);
  const std::string ws = g_config.get_workspace_dir().string();
  EXPECT_NE(prompt.find("## Skill: demo_skill\nDoes demo things.\n\n## Skill Content\nFollow the "
                        "demo steps.\n\n---\n\n## User Request\nrun the demo\n"),
            std::string::npos);
  // The workspace path fills the output directory, and the time is printed as year-month-day
  // hours:minutes:seconds followed by the year on its own.
  EXPECT_NE(prompt.find("- workspace (output directory): " + ws + "\n- platform: " +
                        platform_info() + "\n- **TODAY: 2026-03-05 07:08:09 (year=2026)**\n"),
            std::string::npos);
  // The year before the current one, 2025, is derived for the search hint.
  EXPECT_NE(prompt.find("use 2026 (and 2025) in search queries"), std::string::npos);
  EXPECT_NE(prompt.find(get_tools_summary() + "\n\n- Write all outputs to `" + ws + "`."),
            std::string::npos);
  // The parameter section follows the references, and the template's own final newline adds the
  // trailing blank line.
  EXPECT_TRUE(
      prompt.ends_with("## References\n\n### demo.md\ndemo reference\n\n---\n\n## Skill Parameters "
                       "(Structured)\n```json\n{\n  \"request\": \"run the demo\"\n}\n```\n\n"));
  // Every occurrence is replaced, not only the first, since the template holds five and three of
  // these.
  EXPECT_EQ(prompt.find("{output_dir}"), std::string::npos);
  EXPECT_EQ(prompt.find("{current_year}"), std::string::npos);
}

}  // namespace
}  // namespace quorvan::skill
