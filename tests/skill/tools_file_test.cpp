/*
 * Exercises the file tools (read, create, list as tree, edit by lines) and grep against a
 * SandboxHome workspace, comparing their exact text results. FileToolsTest covers arguments that
 * are content rather than paths, tree order and filtering, line ranges, backups, line endings and
 * encoding checks. ConfinedFileToolsTest turns path validation on and points TMPDIR at a private
 * folder, so that its "outside" folder lies in none of the roots the tools accept. Those tests
 * plant symlinks that either lead out of the workspace or stay inside it. They then check that
 * reads, listings, searches, backups and creates never reach the outside file, even while another
 * thread keeps swapping a folder for such a link.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "sandbox_fixture.hpp"
#include "skill/tools/file_tools.hpp"
#include "skill/tools/grep_tool.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::read_file;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;
using testing::SandboxHome;

// ws is declared after home, so it is initialised from a SandboxHome that already exists.
class FileToolsTest : public ::testing::Test {
 protected:
  SandboxHome home{false};
  fs::path ws = home.workspace();
};

// Each input is text rather than a path: it contains a newline, starts like a Markdown heading
// after spaces, or is one character past 4096. All four tools answer with the same message, and
// the final check proves none of them created anything.
TEST_F(FileToolsTest, PathArgumentsThatAreNotPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "ERR: Path must not contain newlines. Provide a valid file path, not file content."},
      {"  # Title", "ERR: Path looks like Markdown content. Provide a file path, not content."},
      {std::string(4097, 'a'), "ERR: Path is too long. Provide a valid file path, not content."},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(read_file_tool(path), message);
    EXPECT_EQ(file_create_tool(path, "x"), message);
    EXPECT_EQ(list_dir_tool(path), message);
    EXPECT_EQ(edit_file_by_lines_tool(path, 1, 1, "x"), message);
  }
  EXPECT_TRUE(fs::is_empty(ws));
}

// At depth 1 folders come first, then files, each group in byte order, so .hidden sorts before
// A.txt and A.txt before b.txt. node_modules, ._junk and .DS_Store are left out, while an ordinary
// dot file is shown.
TEST_F(FileToolsTest, ListDirTree) {
  write_file(ws / "b.txt", "");
  write_file(ws / "A.txt", "");
  write_file(ws / "src" / "main.py", "");
  write_file(ws / "src" / "deep" / "x.py", "");
  write_file(ws / ".hidden", "");
  write_file(ws / "._junk", "");
  write_file(ws / ".DS_Store", "");
  write_file(ws / "node_modules" / "m.js", "");
  write_file(ws / "docs" / "z.md", "");
  EXPECT_EQ(list_dir_tool(".", 1), "Directory Tree for: " + fs::canonical(ws).string() +
                                       "\n├── docs/\n├── src/\n├── .hidden\n├── A.txt\n└── b.txt");
  // Depth 2 shows one level of children, indented with the "│   " prefix under a folder that is
  // not the last entry.
  EXPECT_EQ(list_dir_tool("src", 2), "Directory Tree for: " + fs::canonical(ws / "src").string() +
                                         "\n├── deep/\n│   └── x.py\n└── main.py");
  EXPECT_EQ(list_dir_tool("missing"), "ERR: Directory not found: missing");
}

// The "\r" of a CRLF line is not shown, and numbers are right-aligned to width 5.
TEST_F(FileToolsTest, ReadFileRanges) {
  write_file(ws / "three.txt", "one\ntwo\r\nthree");
  EXPECT_EQ(read_file_tool("three.txt", 5), "ERR: start_line (5) is beyond the file length (3).");
  EXPECT_EQ(read_file_tool("three.txt", 2, 99),
            "--- File: three.txt (Lines 2 to 3 of 3) ---\n    2 | two\n    3 | three");
  EXPECT_EQ(read_file_tool("three.txt"),
            "--- File: three.txt (Lines 1 to 3 of 3) ---\n    1 | one\n    2 | two\n    3 | three");
  write_file(ws / "empty.txt", "");
  // An empty file has zero lines, so even the default start_line of 1 is out of range.
  EXPECT_EQ(read_file_tool("empty.txt"), "ERR: start_line (1) is beyond the file length (0).");
  EXPECT_EQ(read_file_tool("nope.txt"), "ERR: File not found or is a directory: nope.txt");
  // The lone 0xE9 byte is not valid UTF-8 and comes back as the UTF-8 replacement character
  // instead of making the read fail.
  write_file(ws / "latin.txt", "caf\xe9\n");
  EXPECT_EQ(read_file_tool("latin.txt"),
            "--- File: latin.txt (Lines 1 to 1 of 1) ---\n    1 | caf\xef\xbf\xbd");
}

TEST_F(FileToolsTest, FileCreateNeverOverwrites) {
  // Missing parent folders are created, and non-ASCII content is written unchanged.
  EXPECT_EQ(file_create_tool("new/dir/f.txt", "héllo"), "SUCCESS: Created file new/dir/f.txt");
  EXPECT_EQ(read_file(ws / "new" / "dir" / "f.txt"), "héllo");
  EXPECT_EQ(file_create_tool("new/dir/f.txt", "other"),
            "ERR: File already exists at new/dir/f.txt. Use edit_file_by_lines to modify it.");
  EXPECT_EQ(read_file(ws / "new" / "dir" / "f.txt"), "héllo");
}

TEST_F(FileToolsTest, EditDeletesReplacesAndKeepsABackup) {
  write_file(ws / "f.py", "a\nb\nc\nd\n");
  // An empty replacement deletes the range, and the .bak file keeps the content from before the
  // edit.
  std::string out = edit_file_by_lines_tool("f.py", 2, 3, "");
  EXPECT_TRUE(out.starts_with("SUCCESS: Replaced lines 2 to 3.\nPlease verify")) << out;
  EXPECT_EQ(read_file(ws / "f.py"), "a\nd\n");
  EXPECT_EQ(read_file(ws / "f.py.bak"), "a\nb\nc\nd\n");

  // Line numbers start at 1, so start_line 0 is rejected.
  EXPECT_EQ(edit_file_by_lines_tool("f.py", 0, 1, "x"),
            "ERR: Invalid range start_line=0, end_line=1.");
  EXPECT_EQ(read_file(ws / "f.py.bak"), "a\nd\n");  // written before the range check
  EXPECT_EQ(read_file(ws / "f.py"), "a\nd\n");

  write_file(ws / "g.py", "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n");
  EXPECT_EQ(edit_file_by_lines_tool("g.py", 5, 5, "    new5\n    new5b"),
            "SUCCESS: Replaced lines 5 to 5.\n"
            "Please verify the indentation and syntax in the resulting snippet below:\n"
            "-----------------------------------\n"
            "       2 | l2\n"
            "       3 | l3\n"
            "       4 | l4\n"
            ">>     5 |     new5\n"
            ">>     6 |     new5b\n"
            "       7 | l6\n"
            "       8 | l7\n"
            "       9 | l8\n"
            "-----------------------------------");
  EXPECT_EQ(read_file(ws / "g.py"), "l1\nl2\nl3\nl4\n    new5\n    new5b\nl6\nl7\nl8\n");
  EXPECT_EQ(edit_file_by_lines_tool("missing.py", 1, 1, "x"), "ERR: File not found: missing.py");
}

// Inserted lines take the file's CRLF ending, and a last line that had no newline keeps having
// none.
TEST_F(FileToolsTest, EditKeepsCrlfAndStartsAppendedTextOnANewLine) {
  write_file(ws / "win.txt", "one\r\ntwo\r\nthree");
  ASSERT_TRUE(edit_file_by_lines_tool("win.txt", 2, 2, "TWO\nmore").starts_with("SUCCESS"));
  EXPECT_EQ(read_file(ws / "win.txt"), "one\r\nTWO\r\nmore\r\nthree");
  // A start line past the end appends. Because "three" had no line ending, a CRLF is added after
  // it first, so "tail" starts on its own line and ends with CRLF.
  ASSERT_TRUE(edit_file_by_lines_tool("win.txt", 10, 10, "tail").starts_with("SUCCESS"));
  EXPECT_EQ(read_file(ws / "win.txt"), "one\r\nTWO\r\nmore\r\nthree\r\ntail\r\n");
}

// A file that is not valid UTF-8 is refused as a whole and left byte for byte as it was.
TEST_F(FileToolsTest, EditRefusesTextThatIsNotUtf8) {
  const std::string latin1 = "caf\xe9\nna\xefve\n";
  write_file(ws / "latin1.txt", latin1);
  std::string out = edit_file_by_lines_tool("latin1.txt", 1, 1, "coffee");
  EXPECT_TRUE(out.starts_with("ERR: edit_file_by_lines failed: ")) << out;
  EXPECT_NE(out.find("not valid UTF-8"), std::string::npos);
  EXPECT_EQ(read_file(ws / "latin1.txt"), latin1);
}

TEST_F(FileToolsTest, ConfinementRejectsClimbingAndLinksOut) {
  home.set("paths.path_validation_enabled", true);
  TempDir skill;
  // A temporary folder of its own, so that the skill folder lies outside it.
  fs::create_directories(home.path() / "tmp");
  quorvan::testing::ScopedEnv tmp("TMPDIR", (home.path() / "tmp").string());
  write_file(skill.path() / "SKILL.md", "skill");
  // A link inside the workspace that leads to /etc; every tool must refuse to pass through it.
  fs::create_directory_symlink("/etc", ws / "etc-link");
  const std::string climb = "../../../../../../../../etc/hostname";
  // The message quotes the path as given and the canonical workspace.
  const std::string denied_climb = "ERR: read_file failed: Access denied: Path '" + climb +
                                   "' is outside the workspace directory '" +
                                   fs::canonical(ws).string() + "'.";
  EXPECT_EQ(read_file_tool(climb), denied_climb);
  EXPECT_TRUE(
      read_file_tool("etc-link/hostname").starts_with("ERR: read_file failed: Access denied"));
  EXPECT_TRUE(list_dir_tool("etc-link").starts_with("ERR: list_dir failed: Access denied"));
  EXPECT_TRUE(file_create_tool("etc-link/qv-test", "x")
                  .starts_with("ERR: file_create failed: Access denied"));
  EXPECT_TRUE(grep_tool("root", "etc-link").starts_with("ERR: grep failed: Access denied"));
  // Even with another base folder, only the allowed folders count.
  EXPECT_TRUE(
      read_file_tool("hostname", 1, -1, "/etc").starts_with("ERR: read_file failed: Access"));

  // The skill's own folder is readable, not writable.
  ToolContext context;
  // Naming the skill folder in the context opens it for reading, while edits there are still
  // denied.
  context.skill_dir = skill.path();
  EXPECT_TRUE(read_file_tool((skill.path() / "SKILL.md").string(), 1, -1, std::nullopt, context)
                  .starts_with("--- File: "));
  EXPECT_TRUE(edit_file_by_lines_tool((skill.path() / "SKILL.md").string(), 1, 1, "x", std::nullopt,
                                      context)
                  .starts_with("ERR: edit_file_by_lines failed: Access denied"));
  // Inside the workspace everything works.
  EXPECT_EQ(file_create_tool("ok.txt", "x"), "SUCCESS: Created file ok.txt");

  // Turning validation off takes effect on the next call, and the same link is then readable.
  home.set("paths.path_validation_enabled", false);
  EXPECT_TRUE(read_file_tool("etc-link/hostname").starts_with("--- File: "));
}

// Grep over given text reports "n: line". With 60 matching lines it stops at 50. The 49 newlines
// between those lines plus one before the truncation note make 50.
TEST_F(FileToolsTest, GrepText) {
  std::string text;
  for (int i = 1; i <= 60; ++i) text += "match " + std::to_string(i) + "\n";
  std::string out = grep_tool(R"(^match \d+$)", ".", "*", text);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 50);
  EXPECT_TRUE(out.starts_with("1: match 1\n2: match 2\n"));
  EXPECT_TRUE(out.ends_with("50: match 50\n... (truncated at 50 matches)"));
  // Python-style named groups are accepted, and passing false drops the line-number prefix.
  EXPECT_EQ(grep_tool("(?P<word>b)", ".", "*", "a\nb", false), "b");
  EXPECT_EQ(grep_tool("zzz", ".", "*", "a\nb"), "No matches found for 'zzz' in text");
  EXPECT_TRUE(grep_tool("(", ".", "*", "a").starts_with("ERR: Invalid regex pattern: "));
}

// With the *.py glob, .git, node_modules, the hidden .secret.py and the non-matching b.txt and
// img.png are all skipped. A line holding an invalid byte is still reported.
TEST_F(FileToolsTest, GrepFilesSkipsIgnoredFoldersAndBinaries) {
  write_file(ws / "src" / "a.py", "def process_data():\n    pass\n");
  write_file(ws / "src" / "b.txt", "  def process_data in text  \n");
  write_file(ws / ".git" / "config", "def process_data\n");
  write_file(ws / "node_modules" / "x.py", "def process_data\n");
  write_file(ws / "img.png", "def process_data\n");
  write_file(ws / ".secret.py", "def process_data\n");
  write_file(ws / "bad.py", "def process_data\xff\n");
  std::string out = grep_tool("def process_data", ".", "*.py");
  // Files come in the order the file system lists them.
  EXPECT_TRUE(out == "bad.py:1: def process_data\nsrc/a.py:1: def process_data():" ||
              out == "src/a.py:1: def process_data():\nbad.py:1: def process_data")
      << out;
  // With the default glob, .txt files are searched too. Paths stay relative to the workspace
  // ("src/b.txt"), and the matched line's surrounding spaces are trimmed.
  out = grep_tool("process_data", "src");
  EXPECT_NE(out.find("src/b.txt:1: def process_data in text"), std::string::npos) << out;
  EXPECT_EQ(grep_tool("nothing_here", "src"), "No matches found for 'nothing_here' in src");
}

// A home whose "outside" folder lies in none of the tools' roots: the
// system's temporary folder is pointed at a folder of its own.
class ConfinedFileToolsTest : public FileToolsTest {
 protected:
  // Members are built before this body runs, so tmp and outside already hold paths and TMPDIR
  // already points at tmp; the folders are only created here.
  ConfinedFileToolsTest() {
    home.set("paths.path_validation_enabled", true);
    fs::create_directories(tmp);
    fs::create_directories(outside);
  }
  fs::path tmp = home.path() / "tmp";
  quorvan::testing::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  fs::path outside = home.path() / "outside";
};

TEST_F(ConfinedFileToolsTest, GrepStaysInTheAllowedFolders) {
  write_file(outside / "id_rsa", "PRIVATE KEY secret\n");
  write_file(outside / "config.json", "\"api_key\": \"secret\"\n");
  write_file(ws / "notes.txt", "a note that says secret\n");
  write_file(ws / "real" / "inner.txt", "secret inside\n");
  fs::create_symlink(outside / "id_rsa", ws / "id_rsa");        // a file leading out
  fs::create_symlink(outside, ws / "outside-dir");              // a folder leading out
  fs::create_symlink(ws / "notes.txt", ws / "notes-link.txt");  // a link that stays in
  write_file(ws / "big.log", std::string(READ_FILE_MAX_BYTES + 1, 'x') + "\nsecret\n");
  write_file(ws / "small.log", std::string(1000, 'x') + "\nsecret\n");

  const std::string out = grep_tool("secret", ".");
  EXPECT_NE(out.find("notes.txt:1: a note that says secret"), std::string::npos) << out;
  EXPECT_NE(out.find("notes-link.txt:1: a note that says secret"), std::string::npos) << out;
  EXPECT_NE(out.find("real/inner.txt:1: secret inside"), std::string::npos) << out;
  EXPECT_NE(out.find("small.log:2: secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
  EXPECT_EQ(out.find("api_key"), std::string::npos) << out;
  EXPECT_EQ(out.find("big.log"), std::string::npos) << out;

  // The folder is resolved against base_dir and checked like read_file's path.
  EXPECT_TRUE(grep_tool("secret", ".", "*", std::nullopt, true, "/")
                  .starts_with("ERR: grep failed: Access denied"));
  // A base folder outside the allowed roots is refused just as "/" is.
  EXPECT_TRUE(grep_tool("secret", ".", "*", std::nullopt, true, outside.string())
                  .starts_with("ERR: grep failed: Access denied"));
  // With base_dir set to ws/real, results are named relative to it.
  EXPECT_EQ(grep_tool("secret", ".", "*", std::nullopt, true, (ws / "real").string()),
            "inner.txt:1: secret inside");

  // Without path validation a direct call may search any folder, but links
  // found there still may not lead out of it and the allowed folders.
  home.set("paths.path_validation_enabled", false);
  // back-in.txt leads from outside into the workspace and is followed; away.txt leads to a third
  // folder and must not be.
  fs::create_symlink(ws / "notes.txt", outside / "back-in.txt");
  write_file(home.path() / "elsewhere" / "x.txt", "secret elsewhere\n");
  fs::create_symlink(home.path() / "elsewhere" / "x.txt", outside / "away.txt");
  const std::string direct =
      grep_tool("secret", outside.string(), "*", std::nullopt, true, outside.string());
  EXPECT_NE(direct.find("id_rsa:1: PRIVATE KEY secret"), std::string::npos) << direct;
  EXPECT_NE(direct.find("back-in.txt:1: a note"), std::string::npos) << direct;
  EXPECT_EQ(direct.find("elsewhere"), std::string::npos) << direct;
}

// A linked folder that leads outside is listed but not entered; one that leads back inside the
// workspace is expanded like the real folder.
TEST_F(ConfinedFileToolsTest, ListDirEntersOnlyLinkedFoldersThatStayInside) {
  write_file(outside / "secret.txt", "");
  write_file(ws / "real" / "inner.txt", "");
  fs::create_symlink(outside, ws / "away");
  fs::create_symlink(ws / "real", ws / "near");
  EXPECT_EQ(list_dir_tool(".", 2), "Directory Tree for: " + fs::canonical(ws).string() +
                                       "\n├── away/\n├── near/\n│   └── inner.txt\n"
                                       "└── real/\n    └── inner.txt");
}

// A backup path that is a symlink to an outside file must be replaced by a regular file, not
// written through. The edited file keeps its 0640 mode.
TEST_F(ConfinedFileToolsTest, BackupReplacesALinkInsteadOfWritingThroughIt) {
  write_file(outside / "victim.txt", "precious\n");
  write_file(ws / "a.txt", "one\ntwo\n");
  ::chmod((ws / "a.txt").c_str(), 0640);
  fs::create_symlink(outside / "victim.txt", ws / "a.txt.bak");
  EXPECT_TRUE(edit_file_by_lines_tool("a.txt", 1, 1, "ONE").starts_with("SUCCESS: "));
  EXPECT_EQ(read_file(outside / "victim.txt"), "precious\n");
  EXPECT_FALSE(fs::is_symlink(ws / "a.txt.bak"));
  EXPECT_EQ(read_file(ws / "a.txt.bak"), "one\ntwo\n");
  EXPECT_EQ(read_file(ws / "a.txt"), "ONE\ntwo\n");
  EXPECT_EQ(fs::status(ws / "a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // An ordinary older backup is simply replaced.
  EXPECT_TRUE(edit_file_by_lines_tool("a.txt", 2, 2, "TWO").starts_with("SUCCESS: "));
  EXPECT_EQ(read_file(ws / "a.txt.bak"), "ONE\ntwo\n");

  // A link standing where a new file is to be created is not written through.
  fs::create_symlink(outside / "fresh.txt", ws / "fresh.txt");
  // Creating over a dangling link fails, and nothing appears at the link's target.
  EXPECT_TRUE(file_create_tool("fresh.txt", "x").starts_with("ERR: "));
  EXPECT_FALSE(fs::exists(outside / "fresh.txt"));
}

// A folder on the path is swapped for a link leading out, over and over,
// while the file below it is read: the outside file is never returned.
TEST_F(ConfinedFileToolsTest, FolderSwappedForALinkAfterTheCheckNeverWins) {
  write_file(ws / "box" / "f.txt", "inside\n");
  write_file(outside / "f.txt", "OUTSIDE\n");
  fs::create_symlink(outside, ws / "swap");
  // The harmless look-alike: a link that stays inside is followed.
  fs::create_symlink(ws / "box", ws / "box-link");
  EXPECT_EQ(read_file_tool("box-link/f.txt"),
            "--- File: box-link/f.txt (Lines 1 to 1 of 1) ---\n"
            "    1 | inside");

  // RENAME_EXCHANGE swaps the two names atomically, so at any moment "box" is either the real
  // folder or the link to outside.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, (ws / "box").c_str(), AT_FDCWD, (ws / "swap").c_str(), RENAME_EXCHANGE);
    }
  });
  int read_inside = 0;
  // The ASSERTs stop at the first read or search that returns the outside text. Reads that land on
  // the link may be refused, so successful inside reads are only recorded as a property, not
  // required.
  for (int i = 0; i < 3000; ++i) {
    const std::string out = read_file_tool("box/f.txt");
    ASSERT_EQ(out.find("OUTSIDE"), std::string::npos) << "attempt " << i << ": " << out;
    if (out.find("inside") != std::string::npos) ++read_inside;
    const std::string found = grep_tool("^[A-Za-z]+$", "box");
    ASSERT_EQ(found.find("OUTSIDE"), std::string::npos) << "attempt " << i << ": " << found;
  }
  // The flag must be set before join, or the swapping loop never ends.
  stop = true;
  swapper.join();
  RecordProperty("reads_inside", read_inside);
}

}  // namespace
}  // namespace quorvan::skill
