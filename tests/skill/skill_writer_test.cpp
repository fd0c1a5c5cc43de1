/*
 * Checks the skill writer. generate_skill_md renders a SKILL.md with YAML front matter and fixed
 * Markdown sections, or returns a validation error. save_skill_to_disk turns a Skill into a
 * kebab-named folder and updates the Skill's source_dir and execution_mode. inject_execution_meta
 * edits front matter in place. Several tests write a skill and read it back through
 * load_skill_from_dir or load_all_skills, so they also pin how writer and reader agree on names,
 * modes, dependencies and quoting.
 */
#include "skill/skill_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "skill/skill_reader.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::read_file;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

// The kebab name becomes the heading by splitting on hyphens and capitalising each word, so
// "pdf-processing" gives "# Pdf Processing". With no options, every placeholder section is emitted
// in the order shown.
TEST(GenerateSkillMd, MinimalManifestHasTheFixedSections) {
  auto text = generate_skill_md("pdf-processing", "Extracts text from PDF files.");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            "---\n"
            "name: pdf-processing\n"
            "description: Extracts text from PDF files.\n"
            "---\n"
            "\n"
            "# Pdf Processing\n"
            "\n"
            "Extracts text from PDF files.\n"
            "\n"
            "## Instructions\n"
            "\n"
            "Add step-by-step instructions here.\n"
            "\n"
            "## Examples\n"
            "\n"
            "### Example 1: Basic usage\n"
            "\n"
            "```\n"
            "# Add example here\n"
            "```\n"
            "\n"
            "## Notes\n"
            "\n"
            "Add any important notes, edge cases, or limitations here.\n");
}

// Front matter keys follow a fixed order (name, description, license, compatibility, metadata,
// allowed-tools), whatever order the options were set in. allowed_tools are joined with single
// spaces, and metadata lists are rendered as YAML block sequences.
TEST(GenerateSkillMd, OptionalKeysKeepTheirOrderAndExamplesAreNumbered) {
  ManifestOptions options;
  options.license = "MIT";
  options.compatibility = "Needs network access";
  options.metadata = {{"function_name", "get_weather"}, {"dependencies", {"requests"}}};
  options.allowed_tools = {"bash", "web_fetch"};
  options.instructions = "Call the API.";
  // The second example has no title and empty code, so it is expected to fall back to "Example 2"
  // and the placeholder code line. The number comes from its position in the list.
  options.examples = {{"Paris", "get_weather('Paris')"}, {std::nullopt, ""}};
  // The description holds a colon and double quotes, so it must be written as a double-quoted YAML
  // scalar with the inner quotes escaped. Non-ASCII letters pass through unchanged.
  auto text = generate_skill_md("get-weather", "Wetter für eine Stadt: \"heute\"", options);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(
      text.value().starts_with("---\n"
                               "name: get-weather\n"
                               "description: \"Wetter für eine Stadt: \\\"heute\\\"\"\n"
                               "license: MIT\n"
                               "compatibility: Needs network access\n"
                               "metadata:\n"
                               "  function_name: get_weather\n"
                               "  dependencies:\n"
                               "  - requests\n"
                               "allowed-tools: bash web_fetch\n"
                               "---\n"))
      << text.value();
  EXPECT_NE(text.value().find("### Paris\n\n```\nget_weather('Paris')\n```\n\n"
                              "### Example 2\n\n```\n# Add example here\n```\n"),
            std::string::npos);
}

// One rejection case: the inputs passed to generate_skill_md and the exact error message expected.
// An empty compatibility stays within its 500-character limit, so only the field under test fails.
struct BadManifest {
  std::string name;
  std::string description;
  std::string compatibility;
  std::string message;
};

class GenerateSkillMdRejects : public ::testing::TestWithParam<BadManifest> {};

TEST_P(GenerateSkillMdRejects, WithTheValidationMessage) {
  const auto& bad = GetParam();
  ManifestOptions options;
  options.compatibility = bad.compatibility;
  auto text = generate_skill_md(bad.name, bad.description, options);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, bad.message);
}

// Each limit is passed by one: 65 name characters against 64, 1025 description characters against
// 1024, 501 compatibility characters against 500. Invalid name characters are listed once each
// inside braces, in byte order: "Bad_Name" yields 'B', 'N', '_'.
INSTANTIATE_TEST_SUITE_P(
    Rules, GenerateSkillMdRejects,
    ::testing::Values(
        BadManifest{"", "d", "", "Invalid name: name cannot be empty"},
        BadManifest{std::string(65, 'a'), "d", "",
                    "Invalid name: name must be 1-64 characters, got 65"},
        BadManifest{"-a", "d", "", "Invalid name: name cannot start or end with hyphen"},
        BadManifest{"a--b", "d", "", "Invalid name: name cannot contain consecutive hyphens"},
        BadManifest{"Bad_Name", "d", "",
                    "Invalid name: name contains invalid characters: {'B', 'N', '_'}"},
        BadManifest{"ok", "", "", "Invalid description: description cannot be empty"},
        BadManifest{"ok", std::string(1025, 'd'), "",
                    "Invalid description: description must be 1-1024 characters, got 1025"},
        BadManifest{"ok", "d", std::string(501, 'c'),
                    "Invalid compatibility: compatibility must be <= 500 characters, got 501"}));

// A Python body is treated as a code skill: the script is stored under scripts/ with the snake
// name, and the folder gets the kebab name. The Skill passed in is updated with source_dir and the
// PLAYBOOK mode. Reading back restores the snake name, dependencies and required keys, and the
// loaded content is the generated manifest that runs the script.
TEST(SaveSkill, CodeSkillRoundTripsAsAPlaybook) {
  TempDir tmp;
  Skill skill;
  skill.name = "calculate_sum";
  skill.description = "Adds two numbers.";
  skill.content = "def calculate_sum(a, b):\n    return a + b\n";
  skill.dependencies = {"numpy"};
  skill.required_keys = {"CALC_KEY"};
  auto folder = save_skill_to_disk(skill, tmp.path());
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  EXPECT_EQ(folder.value(), tmp.path() / "calculate-sum");
  EXPECT_EQ(skill.source_dir, (tmp.path() / "calculate-sum").string());
  EXPECT_EQ(skill.execution_mode, ExecutionMode::PLAYBOOK);
  EXPECT_EQ(read_file(tmp.path() / "calculate-sum" / "scripts" / "calculate_sum.py"),
            skill.content);

  auto loaded = load_skill_from_dir(folder.value());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().name, "calculate_sum");
  EXPECT_EQ(loaded.value().description, skill.description);
  EXPECT_EQ(loaded.value().execution_mode, ExecutionMode::PLAYBOOK);
  EXPECT_EQ(loaded.value().dependencies, skill.dependencies);
  EXPECT_EQ(loaded.value().required_keys, skill.required_keys);
  EXPECT_NE(loaded.value().content.find("name: calculate-sum\n"), std::string::npos);
  EXPECT_NE(loaded.value().content.find("python scripts/calculate_sum.py"), std::string::npos);
}

// Placeholder files already present at scripts/example.py and assets/example_asset.txt in the
// target folder are expected to be deleted when a code skill is saved there.
TEST(SaveSkill, CodeSkillRemovesTemplatePlaceholders) {
  TempDir tmp;
  write_file(tmp.path() / "tool" / "scripts" / "example.py", "pass\n");
  write_file(tmp.path() / "tool" / "assets" / "example_asset.txt", "x");
  Skill skill{.name = "tool", .description = "d", .content = "print('hi')\n"};
  ASSERT_TRUE(save_skill_to_disk(skill, tmp.path()).ok());
  EXPECT_FALSE(fs::exists(tmp.path() / "tool" / "scripts" / "example.py"));
  EXPECT_FALSE(fs::exists(tmp.path() / "tool" / "assets" / "example_asset.txt"));
}

// Content that already starts with front matter is written as given, except that execution_mode is
// added as the last front matter key. The body after the closing marker is kept byte for byte.
TEST(SaveSkill, ManifestContentGetsTopLevelModeAndKeepsItsBody) {
  TempDir tmp;
  Skill skill;
  skill.name = "notes_helper";
  skill.description = "Helps with notes.";
  skill.content = "---\nname: notes-helper\ndescription: Helps with notes.\n---\n\n# Notes\nBody\n";
  auto folder = save_skill_to_disk(skill, tmp.path());
  ASSERT_TRUE(folder.ok());
  const std::string written = read_file(folder.value() / "SKILL.md");
  EXPECT_EQ(written,
            "---\nname: notes-helper\ndescription: Helps with notes.\nexecution_mode: knowledge\n"
            "---\n\n# Notes\nBody\n");
  auto loaded = load_skill_from_dir(folder.value());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value().execution_mode, ExecutionMode::KNOWLEDGE);
  EXPECT_EQ(loaded.value().name, "notes_helper");
}

// Prose that is neither code nor a manifest is placed under the Instructions heading of a
// generated manifest and gives the KNOWLEDGE mode. entry_script survives the round trip.
TEST(SaveSkill, PlainTextBecomesTheInstructions) {
  TempDir tmp;
  Skill skill{.name = "summarise_page",
              .description = "Summarises a page.",
              .content = "Fetch the page, then summarise it."};
  skill.entry_script = "main";
  auto folder = save_skill_to_disk(skill, tmp.path());
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  auto loaded = load_skill_from_dir(folder.value());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value().name, "summarise_page");
  EXPECT_EQ(loaded.value().entry_script, "main");
  EXPECT_EQ(loaded.value().execution_mode, ExecutionMode::KNOWLEDGE);
  EXPECT_NE(loaded.value().content.find("## Instructions\n\nFetch the page, then summarise it.\n"),
            std::string::npos);
}

// These descriptions would be misread by YAML if left bare: "true" as a boolean, "- a list marker"
// as a sequence, and "#hash" as a comment start. The writer must quote them so they come back as
// the same strings.
TEST(SaveSkill, GeneratedLibraryReadsBackUnchanged) {
  TempDir tmp;
  std::vector<Skill> skills = {
      {.name = "alpha_tool",
       .description = "Ünïcode: yes, and #hash",
       .content = "x = 1\n",
       .dependencies = {"pip:pandas>=2", "cli:ffmpeg"}},
      {.name = "beta_guide", .description = "true", .content = "Read the guide first."},
      {.name = "gamma_doc",
       .description = "- a list marker",
       .content = "---\nname: gamma-doc\n"
                  "description: '- a list marker'\n---\nBody\n"},
  };
  for (Skill& skill : skills) ASSERT_TRUE(save_skill_to_disk(skill, tmp.path()).ok()) << skill.name;
  SkillMap loaded = load_all_skills(tmp.path());
  ASSERT_EQ(loaded.size(), skills.size());
  for (const Skill& saved : skills) {
    const Skill* read = loaded.find(saved.name);
    ASSERT_NE(read, nullptr) << saved.name;
    EXPECT_EQ(read->description, saved.description);
    EXPECT_EQ(read->execution_mode, saved.execution_mode);
    std::vector<std::string> deps = saved.dependencies;
    std::sort(deps.begin(), deps.end());
    // Dependencies are read back sorted, so the saved list is sorted before comparing.
    EXPECT_EQ(read->dependencies, deps);
    // save_skill_to_disk set source_dir on each Skill, so this checks that the loader reports the
    // same folder.
    EXPECT_EQ(read->source_dir, saved.source_dir);
  }
}

// Each name is empty or, used as a folder name, would resolve outside the library folder. Every
// one must fail before anything is written.
TEST(SaveSkill, NamesThatWouldLeaveTheLibraryAreRefused) {
  TempDir tmp;
  const fs::path library = tmp.path() / "skills";
  for (const char* name : {"..", "../escape", "/etc/evil", "a/b", ""}) {
    Skill skill{.name = name, .description = "d", .content = "Plain words here."};
    auto result = save_skill_to_disk(skill, library);
    EXPECT_FALSE(result.ok()) << name;
  }
  // Code skills also name their script after the skill.
  Skill code{.name = "ok\\..", .description = "d", .content = "x = 1\n"};
  EXPECT_FALSE(save_skill_to_disk(code, library).ok());
  // Nothing may appear beside the library folder, which is where a name that climbs out of it
  // would have landed.
  EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
  EXPECT_FALSE(fs::exists(tmp.path() / "SKILL.md"));
}

// The target folder already exists as a symlink to a directory outside the library. The save must
// see that the resolved path leaves the library and write nothing through the link.
TEST(SaveSkill, SymbolicLinkPointingOutIsNotWrittenThrough) {
  TempDir tmp;
  const fs::path library = tmp.path() / "skills";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(library);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, library / "linked");
  Skill skill{.name = "linked", .description = "d", .content = "x = 1\n"};
  auto result = save_skill_to_disk(skill, library);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("outside the skills folder"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(outside));
}

// An existing execution_mode line is rewritten where it stands, while a missing entry_script is
// appended before the closing marker. The text is returned unchanged when both values are absent,
// when there is no front matter, or when the front matter is not a mapping.
TEST(InjectExecutionMeta, ExistingKeyKeepsItsPlaceAndOthersAreLeftAlone) {
  const std::string text = "---\nexecution_mode: playbook\nname: x\n---\nBody";
  EXPECT_EQ(inject_execution_meta(text, ExecutionMode::KNOWLEDGE, "main"),
            "---\nexecution_mode: knowledge\nname: x\nentry_script: main\n---\nBody");
  EXPECT_EQ(inject_execution_meta(text, std::nullopt, std::nullopt), text);
  EXPECT_EQ(inject_execution_meta("no front matter", ExecutionMode::PLAYBOOK, std::nullopt),
            "no front matter");
  EXPECT_EQ(inject_execution_meta("---\n- a list\n---\n", ExecutionMode::PLAYBOOK, std::nullopt),
            "---\n- a list\n---\n");
}

}  // namespace
}  // namespace quorvan::skill
