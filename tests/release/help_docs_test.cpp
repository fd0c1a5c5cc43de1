// The man page and the shell completions written at build time from the
// program's --help texts, and the desktop entry installed beside them.
#include <gtest/gtest.h>

#include "release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace quorvan::testing {
namespace {
namespace fs = std::filesystem;

const fs::path kDocs = fs::path(QUORVAN_BUILD_DIR) / "doc";

TEST(HelpDocs, BashCompletesCommandsAndTheirOptions) {
  const struct {
    const char* line;      // what has been typed, the cursor at its end
    const char* expected;  // the offered words, in order
  } rows[] = {
      {"quorvan con", "config"},
      {"quorvan config s", "show set"},
      {"quorvan update --", "--help --check"},
      {"quorvan agent --j", "--json"},
      // Arguments after a command's words complete as that command's.
      {"quorvan sessions show abc --h", "--help"},
      {"quorvan nonsense x", ""},
  };
  for (const auto& row : rows) {
    const std::string script =
        "source '" + (kDocs / "quorvan.bash").string() +
        "'; read -ra COMP_WORDS <<< \"$1\"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quorvan; "
        "echo \"${COMPREPLY[*]}\"";
    SubprocessResult r = run_program({"bash", "-c", script, "bash", row.line});
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, std::string(row.expected) + "\n") << row.line;
  }
}

TEST(HelpDocs, ZshCompletionAndManPageAreWellFormed) {
  SubprocessResult zsh = run_program({"zsh", "-n", (kDocs / "_quorvan").string()});
  EXPECT_EQ(zsh.exit_code, 0) << zsh.stderr_text;
  const std::string zsh_text = read_file(kDocs / "_quorvan");
  EXPECT_TRUE(holds(zsh_text, "#compdef quorvan"));
  EXPECT_TRUE(holds(zsh_text, "'update:Download, verify and install a newer Quorvan'"));

  SubprocessResult man =
      run_program({"man", "--warnings", "-E", "UTF-8", "-l", (kDocs / "quorvan.1").string()}, 60,
                  {{"MANWIDTH", "100"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}});
  ASSERT_EQ(man.exit_code, 0) << man.stderr_text;
  EXPECT_EQ(man.stderr_text, "");
  for (const char* part : {"quorvan - Quorvan: a personal AI agent", "quorvan update", "--check",
                           "quorvan config set", "~/.config/quorvan/config.json"}) {
    EXPECT_TRUE(holds(man.stdout_text, part)) << part;
  }
}

TEST(HelpDocs, DesktopEntryValidates) {
  const std::string entry =
      std::string(QUORVAN_TEST_SOURCE_DIR) + "/packaging/quorvan-desktop.desktop";
  SubprocessResult r = run_program({"desktop-file-validate", entry});
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "") << "no hints";
  EXPECT_TRUE(holds(read_file(entry), "\nExec=quorvan-desktop\n"));
}

}  // namespace
}  // namespace quorvan::testing
