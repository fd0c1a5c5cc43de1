// Preparing a tool call's arguments: schema normalisation, paths resolved in
// the skill folder (shell commands rewritten word by word), and a quoted
// --input payload moved to standard input.
#include <gtest/gtest.h>

#include <filesystem>

#include "skill/executor/tool_call_args.hpp"
#include "support/temp_dir.hpp"
#include "util/shell_words.hpp"

namespace quorvan::skill {
namespace {
namespace fs = std::filesystem;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

// The tool whose schema applies, the raw arguments and the expected result. The results are
// compared as dumped text, so key order counts as well as values.
struct NormaliseCase {
  const char* name;
  const char* tool;
  ordered_json raw;
  ordered_json expected;
};

// Each row shows one rule of normalize_tool_args. Numeric text becomes an integer, and a fraction
// is truncated (2.9 gives 2). Bad text falls back to the schema default, or the key is dropped
// when there is none. Null is kept and unknown keys are dropped. Missing keys that have defaults
// are filled in, in schema order. A tool with no schema passes through unchanged.
TEST(ExecutorArgs, NormalisesAgainstTheToolSchema) {
  const NormaliseCase cases[] = {
      {"integer text", "list_dir", {{"max_depth", "3"}}, {{"path", "."}, {"max_depth", 3}}},
      {"bad integer falls back to the default",
       "list_dir",
       {{"max_depth", "abc"}},
       {{"path", "."}, {"max_depth", 2}}},
      {"fraction dropped", "list_dir", {{"max_depth", 2.9}}, {{"path", "."}, {"max_depth", 2}}},
      {"null integer passes",
       "list_dir",
       {{"max_depth", nullptr}},
       {{"path", "."}, {"max_depth", nullptr}}},
      {"unknown arguments dropped, order of the schema",
       "read_file",
       {{"end_line", 4}, {"extra", 1}, {"path", "a.txt"}},
       {{"path", "a.txt"}, {"start_line", 1}, {"end_line", 4}}},
      {"missing required stays absent",
       "read_file",
       ordered_json::object(),
       {{"start_line", 1}, {"end_line", -1}}},
      {"bad integer without default dropped",
       "edit_file_by_lines",
       {{"path", "a"}, {"start_line", "x"}, {"end_line", 2}, {"new_content", ""}},
       {{"path", "a"}, {"end_line", 2}, {"new_content", ""}}},
      {"boolean from text",
       "grep",
       {{"pattern", "x"}, {"show_line_numbers", "no"}},
       {{"pattern", "x"}, {"dir_path", "."}, {"file_pattern", "*"}, {"show_line_numbers", true}}},
      {"boolean from zero",
       "grep",
       {{"pattern", "x"}, {"show_line_numbers", 0}},
       {{"pattern", "x"}, {"dir_path", "."}, {"file_pattern", "*"}, {"show_line_numbers", false}}},
      {"unknown tool unchanged", "mystery", {{"a", 1}}, {{"a", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_tool_args(c.tool, c.raw).dump(), c.expected.dump());
  }
}

// Builds a demo-skill folder in a temporary directory with SKILL.md and three scripts, one with a
// space in its name, so path resolution has real files to find.
class SkillPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(skill() / "scripts" / "run.py", "print(1)\n");
    write_file(skill() / "scripts" / "tool.sh", "echo hi\n");
    write_file(skill() / "scripts" / "my tool.py", "print(2)\n");
    write_file(skill() / "SKILL.md", "---\n");
  }
  fs::path skill() const { return dir_.path() / "demo-skill"; }
  // Absolute form of a path inside the skill folder, used to spell out the expected results.
  std::string abs(const std::string& rel) const { return (skill() / rel).string(); }

  TempDir dir_;
};

// A word is replaced only when it names an existing file in the skill folder and either comes
// after python or python3 or starts a command. Missing files, directories, absolute paths and
// other interpreters such as node are left alone. A .sh script given to python runs under bash
// instead. The quoting, globs, variables, redirections and separators around the word stay as they
// were, and a word inside an unclosed quote is not touched.
TEST_F(SkillPaths, ShellCommandsChangeOnlyTheResolvedWord) {
  const struct {
    std::string command;
    std::string expected;
  } cases[] = {
      {"python scripts/run.py --n 3", "python " + abs("scripts/run.py") + " --n 3"},
      {"python3 ./scripts/run.py", "python3 " + abs("scripts/run.py")},
      {"python scripts/missing.py", "python scripts/missing.py"},
      {"scripts/tool.sh *.txt $HOME | sort > out.txt 2>&1",
       abs("scripts/tool.sh") + " *.txt $HOME | sort > out.txt 2>&1"},
      {"python scripts/tool.sh arg", "bash " + abs("scripts/tool.sh") + " arg"},
      {"cd /tmp && python scripts/run.py \"$X\";ls *.py || echo 'no py'",
       "cd /tmp && python " + abs("scripts/run.py") + " \"$X\";ls *.py || echo 'no py'"},
      {"python 'scripts/my tool.py' -v", "python '" + abs("scripts/my tool.py") + "' -v"},
      {"python \"scripts/run.py", "python \"scripts/run.py"},
      // Separators inside quotes or after a backslash belong to a word.
      {"python scripts/run.py --title 'Q3; plan && budget'",
       "python " + abs("scripts/run.py") + " --title 'Q3; plan && budget'"},
      {"python scripts/run.py --sep \";\" && python scripts/run.py 'a||b'",
       "python " + abs("scripts/run.py") + " --sep \";\" && python " + abs("scripts/run.py") +
           " 'a||b'"},
      {"python scripts/run.py a\\;b", "python " + abs("scripts/run.py") + " a\\;b"},
      {"ls scripts", "ls scripts"},
      {"node scripts/run.py", "node scripts/run.py"},
      {"python /abs/scripts/run.py", "python /abs/scripts/run.py"},
      {"  ", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(resolve_command_paths(c.command, skill()), c.expected);
  }
}

// Reading tools (list_dir, read_file, grep) get an existing relative path rewritten into the skill
// folder. Paths that do not exist there, paths starting with ~, the writing tools file_create and
// edit_file_by_lines, and fields such as a web query stay as given.
TEST_F(SkillPaths, ReadingToolsResolveInsideTheSkillFolderWritingToolsDoNot) {
  const struct {
    const char* tool;
    ordered_json args;
    ordered_json expected;
  } cases[] = {
      {"list_dir", {{"path", "."}}, {{"path", skill().string()}}},
      {"read_file", {{"path", "SKILL.md"}}, {{"path", abs("SKILL.md")}}},
      {"read_file", {{"path", "notes.md"}}, {{"path", "notes.md"}}},
      {"read_file", {{"path", "~/SKILL.md"}}, {{"path", "~/SKILL.md"}}},
      {"grep",
       {{"pattern", "scripts"}, {"dir_path", "scripts"}},
       {{"pattern", "scripts"}, {"dir_path", abs("scripts")}}},
      {"file_create",
       {{"path", "SKILL.md"}, {"content", "x"}},
       {{"path", "SKILL.md"}, {"content", "x"}}},
      {"edit_file_by_lines", {{"path", "scripts/run.py"}}, {{"path", "scripts/run.py"}}},
      {"search_web", {{"query", "scripts"}}, {{"query", "scripts"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    ordered_json args = c.args;
    resolve_skill_paths(args, c.tool, skill());
    EXPECT_EQ(args, c.expected);
  }
}

// A relative path here is a non-empty string no longer than the limit (256 characters fails at
// 255), not starting with / or ~, and without a tab. The number 3 is not one.
TEST(ExecutorArgs, RelativePathTest) {
  EXPECT_TRUE(counts_as_relative_path("a/b.txt", 255));
  EXPECT_FALSE(counts_as_relative_path("", 255));
  EXPECT_FALSE(counts_as_relative_path("/etc", 255));
  EXPECT_FALSE(counts_as_relative_path("~x", 255));
  EXPECT_FALSE(counts_as_relative_path("a\tb", 255));
  EXPECT_FALSE(counts_as_relative_path(std::string(256, 'a'), 255));
  EXPECT_FALSE(counts_as_relative_path(3, 255));
}

// A quoted argument after --input moves into the stdin field and is replaced by -. An unquoted
// file name stays, and an existing stdin blocks the move. When the first quote never closes, the
// later --input "y" is the one moved.
TEST(ExecutorArgs, QuotedInputPayloadMovesToStandardInput) {
  const struct {
    ordered_json args;
    ordered_json expected;
  } cases[] = {
      {{{"command", "python x.py --input '{\"a\": 1}' --out r.json"}},
       {{"command", "python x.py --input - --out r.json"}, {"stdin", "{\"a\": 1}"}}},
      {{{"command", "tool --input \"a b\""}}, {{"command", "tool --input -"}, {"stdin", "a b"}}},
      {{{"command", "a --input 'x --input \"y\""}},
       {{"command", "a --input 'x --input -"}, {"stdin", "y"}}},
      {{{"command", "tool --input file.json"}}, {{"command", "tool --input file.json"}}},
      {{{"command", "tool --input 'x'"}, {"stdin", "given"}},
       {{"command", "tool --input 'x'"}, {"stdin", "given"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ordered_json args = c.args;
    move_payload_to_stdin(args);
    EXPECT_EQ(args, c.expected);
  }
}

// split_command_segments splits only at &&, ; and || and keeps each separator as its own piece.
// split_simple_commands also splits at |, |&, & and newline, and drops the separators. Quotes and
// backslashes hide separators, and an unclosed quote swallows the rest, so "a; 'b; c" splits only
// at the first ;.
TEST(ShellWords, SeparatorsAreFoundOutsideQuotesOnly) {
  using Pieces = std::vector<std::string>;
  const struct {
    const char* command;
    Pieces segments;
    Pieces simple;
  } cases[] = {
      {"a && b; c || d", {"a ", "&&", " b", ";", " c ", "||", " d"}, {"a ", " b", " c ", " d"}},
      {"echo 'x; y' && z", {"echo 'x; y' ", "&&", " z"}, {"echo 'x; y' ", " z"}},
      {"echo \"a && b\\\" ; c\"", {"echo \"a && b\\\" ; c\""}, {"echo \"a && b\\\" ; c\""}},
      {"echo a\\;b", {"echo a\\;b"}, {"echo a\\;b"}},
      {"x | y |& z & w\nv", {"x | y |& z & w\nv"}, {"x ", " y ", " z ", " w", "v"}},
      {"echo 'open; rest", {"echo 'open; rest"}, {"echo 'open; rest"}},
      {"a; 'b; c", {"a", ";", " 'b; c"}, {"a", " 'b; c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(split_command_segments(c.command), c.segments);
    EXPECT_EQ(split_simple_commands(c.command), c.simple);
  }
}

// Words come back unquoted, each with its span in the input: 'b c' begins at offset 2 and ends at
// 7, one past its closing quote. Adjoining quoted and bare parts join into one word, so "f\"g"h
// gives f"gh. An unclosed quote or a trailing backslash gives no result.
TEST(ShellWords, SplitsLikeThePosixShellAndKeepsSpans) {
  auto words = split_shell_words("a 'b c' d\\ e \"f\\\"g\"h");
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 4u);
  EXPECT_EQ((*words)[1].text, "b c");
  EXPECT_EQ((*words)[2].text, "d e");
  EXPECT_EQ((*words)[3].text, "f\"gh");
  EXPECT_EQ((*words)[1].begin, 2u);
  EXPECT_EQ((*words)[1].end, 7u);
  EXPECT_FALSE(split_shell_words("echo 'open"));
  EXPECT_FALSE(split_shell_words("echo \\"));
  // shell_quote leaves plain path characters alone. Anything else goes in single quotes, with each
  // ' written as '"'"', and the empty string becomes ''.
  EXPECT_EQ(shell_quote("/a/b-c_d.py"), "/a/b-c_d.py");
  EXPECT_EQ(shell_quote("it's here"), "'it'\"'\"'s here'");
  EXPECT_EQ(shell_quote(""), "''");
}

}  // namespace
}  // namespace quorvan::skill
