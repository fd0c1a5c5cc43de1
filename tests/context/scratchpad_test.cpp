// The scratchpad file: header, numbered append-only sections, archiving,
// tool-result formatting and the system-prompt reference.
#include <gtest/gtest.h>

#include <regex>

#include "context/scratchpad.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::context {
namespace {

using quorvan::testing::read_file;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

// The file is named scratchpad_<id>.md and opens with a header stamped to the minute. Each write
// appends a blank line, a "## [section-N] role" heading and the text with a closing newline, and
// returns a reference marker carrying N.
TEST(Scratchpad, CreatesTheHeaderAndAppendsNumberedSections) {
  TempDir dir;
  Scratchpad pad("abc", dir.path());
  EXPECT_EQ(pad.path(), dir.path() / "scratchpad_abc.md");
  const std::string header = read_file(pad.path());
  EXPECT_TRUE(
      std::regex_match(header, std::regex("# Session Scratchpad\n> session_id: abc\n"
                                          "> created: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\n\n")))
      << header;
  // A header alone does not count as archived content; one written section does.
  EXPECT_FALSE(pad.has_archived_content());

  EXPECT_EQ(pad.write("user", "hello"), "[详见 scratchpad#section-1]");
  const std::string after_one = read_file(pad.path());
  EXPECT_EQ(pad.write("tool", "line1\nline2"), "[详见 scratchpad#section-2]");
  const std::string text = read_file(pad.path());
  EXPECT_EQ(text, header + "\n## [section-1] user\nhello\n\n## [section-2] tool\nline1\nline2\n");
  EXPECT_EQ(text.substr(0, after_one.size()), after_one);  // earlier content untouched
  EXPECT_EQ(pad.section_count(), 2);
  EXPECT_TRUE(pad.has_archived_content());
}

// Reopening the same id recovers the section count from the file, so numbering resumes at 4 and
// the new section goes after the old bytes.
TEST(Scratchpad, ContinuesNumberingOfAnExistingFile) {
  TempDir dir;
  {
    Scratchpad pad("s", dir.path());
    pad.write("user", "a");
    pad.write("assistant", "b");
    pad.write("tool", "c");
  }
  const std::string before = read_file(dir.path() / "scratchpad_s.md");
  Scratchpad again("s", dir.path());
  EXPECT_EQ(again.section_count(), 3);
  EXPECT_EQ(again.write("user", "d"), "[详见 scratchpad#section-4]");
  EXPECT_EQ(read_file(again.path()), before + "\n## [section-4] user\nd\n");
}

// The target directory does not exist, so every write fails; the failure comes back as a marker
// string rather than an exception, and no reference is offered.
TEST(Scratchpad, FailedWritesAreReportedNotThrown) {
  TempDir dir;
  Scratchpad pad("s", dir.path() / "missing");
  EXPECT_EQ(pad.write("user", "x"), "[scratchpad write failed]");
  EXPECT_EQ(pad.write("user", "y"), "[scratchpad write failed]");
  EXPECT_EQ(pad.section_count(), 2);  // the count keeps its increments
  EXPECT_EQ(pad.build_reference(), "");
}

// System messages and empty or null content are skipped without using a section number, so the
// three kept messages are numbered 1 to 3. Tool content goes through
// format_tool_result_for_scratchpad, and content given as text parts is joined with spaces.
TEST(Scratchpad, ArchiveSkipsSystemAndEmptyAndFormatsToolResults) {
  TempDir dir;
  Scratchpad pad("s", dir.path());
  const std::string header = read_file(pad.path());
  pad.archive_messages(ordered_json::array(
      {{{"role", "system"}, {"content", "prompt"}},
       {{"role", "user"}, {"content", "question"}},
       {{"role", "assistant"}, {"content", ""}},
       {{"role", "assistant"}, {"content", nullptr}},
       {{"role", "tool"},
        {"tool_call_id", "c"},
        {"content", R"({"skill_name":"pdf","ok":true,"summary":"done","output":"out"})"}},
       {{"role", "user"},
        {"content", ordered_json::array({{{"type", "text"}, {"text", "p1"}},
                                         {{"type", "text"}, {"text", "p2"}}})}}}));
  EXPECT_EQ(read_file(pad.path()), header +
                                       "\n## [section-1] user\nquestion\n"
                                       "\n## [section-2] tool\n**pdf** OK: done\n\nout\n"
                                       "\n## [section-3] user\np1 p2\n");
}

// Text that is not a JSON object, an object like {"a": 1} and an empty results list come back
// unchanged. A skill result reads "**name** OK|FAIL: summary"; with ok absent there is no status,
// an empty summary leaves a trailing space, and a missing name shows as unknown. Output and
// non-empty diagnostics are dumped compactly with non-ASCII kept; null output is left out. In a
// batch each entry is "### tool: target" then its result or error, target taking path, else
// command, else query; entries join with a blank line, so an empty body leaves four newlines.
TEST(FormatToolResult, SkillResultsBatchesAndEverythingElse) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain text", "just text", "just text"},
      {"JSON array", "[1, 2]", "[1, 2]"},
      {"JSON string", "\"s\"", "\"s\""},
      {"other object", R"({"a": 1})", R"({"a": 1})"},
      {"empty results", R"({"results": []})", R"({"results": []})"},
      {"ok absent, empty summary", R"({"skill_name": "x", "summary": ""})", "**x** "},
      {"ok false with summary", R"({"skill_name": "x", "ok": false, "summary": "bad"})",
       "**x** FAIL: bad"},
      {"output only", R"({"output": {"k": "值"}})", "**unknown** \n\n{\"k\":\"值\"}"},
      {"null output, diagnostics",
       R"({"skill_name": "x", "ok": true, "output": null, "diagnostics": {"error_type": "超时"}})",
       "**x** OK\n\ndiagnostics: {\"error_type\":\"超时\"}"},
      {"empty diagnostics", R"({"skill_name": "x", "ok": true, "diagnostics": {}})", "**x** OK"},
      {"batch",
       R"({"results": [{"tool": "read_file", "args": {"path": "/a", "command": "c"}, "result": "text"},
                       {"tool": "bash", "args": {"path": "", "command": "ls"}, "error": "boom"},
                       {"args": {"query": "q"}},
                       {"tool": "t"}]})",
       "### read_file: /a\n\ntext\n\n### bash: ls\n\n**ERROR**: boom\n\n### unknown: q\n\n\n\n"
       "### t: \n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_tool_result_for_scratchpad(c.input), c.expected);
  }
}

// A reference needs at least one section and a file of 100 bytes or more. The 21-byte heading plus
// 77 x's and a newline makes 99 bytes, one short; the big file is 2070 bytes and shows as 2KB.
TEST(Scratchpad, ReferenceNeedsSectionsAndOneHundredBytes) {
  TempDir dir;
  {
    Scratchpad empty("fresh", dir.path());
    EXPECT_EQ(empty.build_reference(), "");  // header only, no section
  }
  const std::string section = "\n## [section-1] user\n";
  write_file(dir.path() / "scratchpad_small.md",
             section + std::string(99 - section.size() - 1, 'x') + "\n");
  Scratchpad small("small", dir.path());
  ASSERT_EQ(small.section_count(), 1);
  EXPECT_EQ(std::filesystem::file_size(small.path()), 99u);
  EXPECT_EQ(small.build_reference(), "");

  write_file(dir.path() / "scratchpad_big.md", section + std::string(2048, 'x') + "\n");
  Scratchpad big("big", dir.path());
  const std::string path = big.path().string();
  EXPECT_EQ(
      big.build_reference(),
      "## Scratchpad (archived context)\n"
      "Path: `" +
          path +
          "`  (2KB)\n"
          "Earlier conversation was compacted; full original data archived here.\n"
          "To access: `execute_skill(skill_name=\"filesystem\", args={\"operation\": \"read\", "
          "\"path\": \"" +
          path +
          "\"})`\n"
          "To search: `execute_skill(skill_name=\"search_grep\", args={\"pattern\": "
          "\"<keyword>\", \"path\": \"" +
          path + "\"})`");
}

// Even a 100000-character result is kept whole, wrapped as a tool-role message with its call id.
TEST(PersistToolResult, ReturnsTheTextUnchangedAndWritesNothing) {
  const std::string big(100000, 'r');
  EXPECT_EQ(persist_tool_result("call_1", "execute_skill", big),
            (ordered_json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", big}}));
}

}  // namespace
}  // namespace quorvan::context
