/*
 * Tests skill loading from disk. load_skill_from_dir is fed manifests written into temporary
 * folders and a fixture library of deliberately broken folders; load_library and load_all_skills
 * scan whole folders. Skill's derived accessors (is_playbook, answer_rules, to_embedding_text) are
 * also covered. load_ok and manifest() keep the success path and the front-matter layout short.
 */
#include "skill/skill_reader.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

// Holds two valid skills next to the broken folders named in the MalformedSkill table.
const fs::path kLibrary = fs::path(QUORVAN_TEST_FIXTURES_DIR) / "skills" / "library";

// Records a failure with the loader's message but still returns an empty Skill, so the test can go
// on.
Skill load_ok(const fs::path& dir) {
  auto result = load_skill_from_dir(dir);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  return result.ok() ? result.value() : Skill{};
}

// front has to end with a newline, because the closing "---" is appended straight after it.
std::string manifest(const std::string& front, const std::string& body = "Body\n") {
  return "---\n" + front + "---\n" + body;
}

// metadata.function_name wins. Otherwise the manifest name, or failing that the folder name, is
// used with hyphens turned into underscores.
TEST(SkillReader, NameComesFromFunctionNameThenNameThenFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "get-weather-mock";
  write_file(dir / "SKILL.md", manifest("name: get-weather-mock\ndescription: d\n"));
  EXPECT_EQ(load_ok(dir).name, "get_weather_mock");

  write_file(dir / "SKILL.md", manifest("name: get-weather-mock\ndescription: d\n"
                                        "metadata:\n  function_name: fetch_weather\n"));
  EXPECT_EQ(load_ok(dir).name, "fetch_weather");

  write_file(dir / "SKILL.md", manifest("description: d\nmetadata:\n"));
  EXPECT_EQ(load_ok(dir).name, "get_weather_mock");
}

// A bare "metadata:" is null and loads like no metadata, while top-level keys such as
// execution_mode still apply.
TEST(SkillReader, EmptyMetadataLoadsLikeNone) {
  TempDir tmp;
  write_file(tmp.path() / "a" / "SKILL.md",
             manifest("name: a\ndescription: d\nmetadata:\nexecution_mode: playbook\n"));
  Skill skill = load_ok(tmp.path() / "a");
  EXPECT_TRUE(skill.dependencies.empty());
  ASSERT_TRUE(skill.execution_mode);
  EXPECT_EQ(*skill.execution_mode, ExecutionMode::PLAYBOOK);
}

TEST(SkillReader, FieldsFollowTheManifest) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "tool";
  write_file(
      dir / "SKILL.md",
      manifest("name: tool\n"
               "description:\n  - Reads files.\n  - {when: asked}\n"
               "allowed-tools: grep\n"
               "entry_script: top_level\n"
               "metadata:\n"
               "  dependencies: [beta, alpha, beta]\n"
               "  allowed-tools: \"bash   read_file\"\n"
               "  required_keys: [SERPER_API_KEY]\n"
               "  parameters: {type: object, properties: {n: {type: integer, default: 5}}}\n"));
  write_file(dir / "scripts" / "a.py", "print(1)\n");
  write_file(dir / "scripts" / "b.txt", "not a script");
  write_file(dir / "scripts" / "sub" / "c.py", "print(2)\n");
  write_file(dir / "references" / "empty.md", " \n\t");
  write_file(dir / "references" / "guide.rst", "Guide");
  write_file(dir / "references" / "image.png", "png");

  Skill skill = load_ok(dir);
  EXPECT_EQ(skill.description, "Reads files. asked");
  EXPECT_EQ(skill.dependencies, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(skill.allowed_tools, (std::vector<std::string>{"bash", "read_file"}));
  EXPECT_EQ(skill.required_keys, (std::vector<std::string>{"SERPER_API_KEY"}));
  EXPECT_EQ(skill.entry_script, "top_level");
  ASSERT_TRUE(skill.parameters);
  EXPECT_EQ((*skill.parameters)["properties"]["n"]["default"], 5);
  EXPECT_EQ(skill.files,
            (std::map<std::string, std::string>{{"__init__.py", ""}, {"a.py", "print(1)\n"}}));
  EXPECT_EQ(skill.references, (std::map<std::string, std::string>{{"guide.rst", "Guide"}}));
  EXPECT_EQ(skill.source_dir, dir.string());
  EXPECT_EQ(skill.version, 0);
  EXPECT_TRUE(skill.content.starts_with("---\nname: tool\n"));
}

// The top-level list is used when metadata has none; its entries are trimmed and empty ones
// dropped.
TEST(SkillReader, AllowedToolsListIsTrimmedAndTopLevelIsTheFallback) {
  TempDir tmp;
  write_file(tmp.path() / "s" / "SKILL.md",
             manifest("name: s\ndescription: d\nallowed-tools: [\" bash \", \"\", web_fetch]\n"));
  EXPECT_EQ(load_ok(tmp.path() / "s").allowed_tools,
            (std::vector<std::string>{"bash", "web_fetch"}));
}

TEST(SkillReader, FailuresNameTheFolderOrFile) {
  TempDir tmp;
  // A folder without SKILL.md gives kNotFound naming the folder; a manifest without front matter
  // names the file itself.
  auto missing = load_skill_from_dir(tmp.path() / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, SkillErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message, "Missing SKILL.md in " + (tmp.path() / "nothing").string());

  auto no_front = load_skill_from_dir(kLibrary / "no-frontmatter");
  ASSERT_FALSE(no_front.ok());
  EXPECT_EQ(no_front.error().message, "Invalid SKILL.md: missing YAML frontmatter in " +
                                          (kLibrary / "no-frontmatter" / "SKILL.md").string());
}

// One broken fixture: its folder, the error kind expected, and a phrase the message must contain.
// The folder name must appear in the message too.
struct BadFolder {
  const char* folder;
  SkillErrorKind kind;
  const char* message_part;
};

class MalformedSkill : public ::testing::TestWithParam<BadFolder> {};

TEST_P(MalformedSkill, FailsWithAClearError) {
  const BadFolder& bad = GetParam();
  auto result = load_skill_from_dir(kLibrary / bad.folder);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, bad.kind);
  EXPECT_NE(result.error().message.find(bad.message_part), std::string::npos)
      << result.error().message;
  EXPECT_NE(result.error().message.find(bad.folder), std::string::npos) << result.error().message;
}

// The alias fixtures hit the node-count and nesting limits of YAML alias expansion, and python-tag
// uses a tag the parser refuses.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, MalformedSkill,
    ::testing::Values(
        BadFolder{"no-frontmatter", SkillErrorKind::kInvalidManifest, "missing YAML frontmatter"},
        BadFolder{"unterminated", SkillErrorKind::kInvalidManifest, "missing YAML frontmatter"},
        BadFolder{"bad-yaml", SkillErrorKind::kYaml, "Invalid YAML"},
        BadFolder{"alias-bomb", SkillErrorKind::kYaml, "more than 100000 nodes"},
        BadFolder{"alias-loop", SkillErrorKind::kYaml, "nests deeper than 64"},
        BadFolder{"python-tag", SkillErrorKind::kYaml, "unsupported tag"},
        BadFolder{"non-utf8", SkillErrorKind::kIo, "not valid UTF-8"},
        BadFolder{"bad-mode", SkillErrorKind::kValidation, "execution_mode"},
        BadFolder{"wrong-type", SkillErrorKind::kValidation, "required_keys must be a list"}));

TEST(SkillReader, HugeManifestIsRefusedUnread) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "huge";
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "SKILL.md", std::ios::binary);
    out << "---\nname: huge\ndescription: d\n---\n";
    // The header plus kMaxManifestBytes of filler goes over the limit, so the size alone decides
    // the refusal.
    out << std::string(kMaxManifestBytes, 'x');
  }
  auto result = load_skill_from_dir(dir);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("larger than"), std::string::npos);
}

TEST(SkillReader, LargeScriptsAndReferencesAreReadWhole) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "big-files";
  write_file(dir / "SKILL.md", manifest("name: big-files\ndescription: d\n"));
  // The manifest size limit does not apply to scripts and references, which load whole even when
  // larger.
  const std::string script = "# generated table\n" + std::string(kMaxManifestBytes + 10, '1');
  const std::string reference = std::string(kMaxManifestBytes + 10, 'r') + "\n";
  write_file(dir / "scripts" / "table.py", script);
  write_file(dir / "references" / "data.txt", reference);
  Skill skill = load_ok(dir);
  EXPECT_EQ(skill.files["table.py"], script);
  EXPECT_EQ(skill.references["data.txt"], reference);
}

TEST(SkillReader, SpecialFileIsNotReadSoTheLoadCannotBlock) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "fifo";
  fs::create_directories(dir);
  // Opening a FIFO for reading blocks until a writer appears, so the loader has to reject it by
  // file type before reading.
  ASSERT_EQ(::mkfifo((dir / "SKILL.md").c_str(), 0600), 0);
  auto result = load_skill_from_dir(dir);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("not a regular file"), std::string::npos);
}

TEST(SkillReader, UnreadableReferenceIsSkipped) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "refs";
  write_file(dir / "SKILL.md", manifest("name: refs\ndescription: d\n"));
  // Invalid UTF-8 in a reference drops only that file; the skill still loads with the other
  // reference.
  write_file(dir / "references" / "latin1.txt", "caf\xe9");
  write_file(dir / "references" / "ok.txt", "fine");
  EXPECT_EQ(load_ok(dir).references, (std::map<std::string, std::string>{{"ok.txt", "fine"}}));
}

TEST(SkillReader, PlaybookIsInferredFromFilesUnlessExplicit) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "guide";
  write_file(dir / "SKILL.md", manifest("name: guide\ndescription: d\n"));
  // A stray .DS_Store alone does not make a playbook, but any reference file does, unless the
  // manifest sets execution_mode explicitly.
  write_file(dir / ".DS_Store", "x");
  EXPECT_FALSE(load_ok(dir).is_playbook());

  write_file(dir / "references" / "notes.md", "notes");
  EXPECT_TRUE(load_ok(dir).is_playbook());

  write_file(dir / "SKILL.md",
             manifest("name: guide\ndescription: d\nexecution_mode: knowledge\n"));
  EXPECT_FALSE(load_ok(dir).is_playbook());

  // A Skill with no folder or files is never a playbook.
  Skill detached;
  EXPECT_FALSE(detached.is_playbook());
}

TEST(SkillReader, AnswerRulesAreTheirOwnSection) {
  const std::string head = "---\nname: s\ndescription: d\n---\n# S\n\n";
  // answer_rules() takes the exact "## Answer rules" section up to the next level-2 heading
  // outside a code fence, trimmed and with CRLF handled. An empty section, a longer heading and a
  // level-3 heading all give nullopt.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> rules;
  } cases[] = {
      {"none", "## Usage\nrun it\n", std::nullopt},
      {"up to the next section", "## Answer rules\n\nCite [1].\nList sources.\n\n## Failures\nx\n",
       "Cite [1].\nList sources."},
      {"to the end, CRLF", "## Answer rules\r\nCite [1].\r\n", "Cite [1]."},
      {"a heading inside a code block is text",
       "## Answer rules\nLike this:\n```\n## Sources\n```\nDone.\n## Next\n",
       "Like this:\n```\n## Sources\n```\nDone."},
      {"a look-alike heading", "## Answer rules of thumb\nx\n### Answer rules\ny\n", std::nullopt},
      {"an empty section", "## Answer rules\n\n## Next\nx\n", std::nullopt},
  };
  for (const auto& c : cases) {
    Skill skill;
    skill.content = head + c.body;
    EXPECT_EQ(skill.answer_rules(), c.rules) << c.name;
  }
}

// Unlike a top-level .DS_Store, a file inside a hidden folder counts toward playbook inference.
TEST(SkillReader, FilesInHiddenFoldersCountForPlaybooks) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "hidden";
  write_file(dir / "SKILL.md", manifest("name: hidden\ndescription: d\n"));
  write_file(dir / ".cache" / "data.bin", "x");
  EXPECT_TRUE(load_ok(dir).is_playbook());
}

TEST(SkillLibrary, ReturnsEveryGoodSkillAndReportsEveryBadOne) {
  LibraryLoad load = load_library(kLibrary);
  std::vector<std::string> names;
  for (const Skill& skill : load.skills) names.push_back(skill.name);
  // Good skills come back sorted by name and failures by folder, so one bad folder does not stop
  // the rest from loading.
  EXPECT_EQ(names, (std::vector<std::string>{"good_knowledge", "sum_numbers"}));

  std::vector<std::string> failed;
  for (const auto& [folder, message] : load.failures) failed.push_back(folder);
  EXPECT_EQ(failed, (std::vector<std::string>{"alias-bomb", "alias-loop", "bad-mode", "bad-yaml",
                                              "no-frontmatter", "non-utf8", "python-tag",
                                              "unterminated", "wrong-type"}));

  const Skill* knowledge = load.skills.find("good_knowledge");
  ASSERT_NE(knowledge, nullptr);
  EXPECT_EQ(knowledge->dependencies, (std::vector<std::string>{"cli:git", "pip:requests>=2"}));
  // allowed_tools keeps manifest order, while dependencies are sorted.
  EXPECT_EQ(knowledge->allowed_tools, (std::vector<std::string>{"read_file", "bash"}));
  EXPECT_EQ(knowledge->references.size(), 1u);
  const Skill* playbook = load.skills.find("sum_numbers");
  ASSERT_NE(playbook, nullptr);
  EXPECT_EQ(playbook->description, "Sums numbers. the user asks for a total");
  EXPECT_TRUE(playbook->is_playbook());
}

TEST(SkillLibrary, MissingFolderGivesNothingAndLaterFolderWinsACollision) {
  TempDir tmp;
  // A missing folder gives an empty map, and loose files next to skill folders are ignored.
  EXPECT_TRUE(load_all_skills(tmp.path() / "absent").empty());

  write_file(tmp.path() / "a-first" / "SKILL.md",
             manifest("name: x\ndescription: first\nmetadata: {function_name: same}\n"));
  write_file(tmp.path() / "b-second" / "SKILL.md",
             manifest("name: y\ndescription: second\nmetadata: {function_name: same}\n"));
  write_file(tmp.path() / "c-other" / "SKILL.md", manifest("name: other\ndescription: o\n"));
  write_file(tmp.path() / "loose.txt", "not a folder");
  SkillMap skills = load_all_skills(tmp.path());
  // Both folders map to "same"; the later b-second replaces a-first but keeps its place, so "same"
  // iterates before "other".
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills.begin()->name, "same");
  EXPECT_EQ(skills.begin()->description, "second");
  EXPECT_EQ(std::next(skills.begin())->name, "other");
}

TEST(SkillRecord, EmbeddingTextJoinsTheParts) {
  Skill skill;
  skill.name = "calculate_sum";
  skill.description = "Adds numbers";
  // Underscores in the name become spaces and parts join with " | ". Empty content and an empty
  // dependency list are left out; dependencies are space-joined after "dependencies: ".
  EXPECT_EQ(skill.to_embedding_text(), "calculate sum | Adds numbers");
  skill.content = "body";
  skill.dependencies = {"numpy", "cli:bc"};
  EXPECT_EQ(skill.to_embedding_text(),
            "calculate sum | Adds numbers | body | dependencies: numpy cli:bc");
}

}  // namespace
}  // namespace quorvan::skill
