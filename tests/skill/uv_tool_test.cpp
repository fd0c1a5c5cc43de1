/*
 * Checks how the uv tool is located and what the bundled uv front end does. find_bundled_uv must
 * yield a file named uv. ensure_uv_available returns that file and puts its folder at the head of
 * PATH exactly once, while find_uv prefers an executable uv that is already earlier on PATH. The
 * front-end test runs the bundled binary as a subprocess and expects each unsupported or failing
 * command to exit non-zero with a single stderr line carrying a fixed message.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "skill/sandbox/uv_tool.hpp"
#include "support/temp_dir.hpp"
#include "util/subprocess.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::ScopedEnv;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

TEST(UvTool, BundledCopyGoesFirstOnPathOnce) {
  auto bundled = find_bundled_uv();
  ASSERT_TRUE(bundled);
  EXPECT_EQ(bundled->filename(), "uv");
  // With PATH fixed to /usr/bin:/bin, the expected result can be written out exactly as the
  // bundled folder, a colon, then that value.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(ensure_uv_available(), *bundled);
  const std::string first = std::getenv("PATH");
  EXPECT_EQ(first, bundled->parent_path().string() + ":/usr/bin:/bin");
  // A second call finds the folder already first and must leave PATH exactly as it was, not add
  // the folder again.
  ensure_uv_available();
  EXPECT_EQ(std::string(std::getenv("PATH")), first);
  EXPECT_EQ(find_uv(), *bundled);
}

TEST(UvTool, RealUvEarlierOnPathIsFound) {
  TempDir dir;
  write_file(dir.path() / "uv", "#!/bin/sh\necho real\n");
  // owner_all gives the owner execute permission, so the script counts as a runnable uv on PATH.
  fs::permissions(dir.path() / "uv", fs::perms::owner_all);
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin");
  EXPECT_EQ(find_uv(), dir.path() / "uv");
}

// The carried uv front end: what it offers and how it fails.
TEST(UvFrontEnd, CommandsAndFailures) {
  const std::string uv = find_bundled_uv()->string();
  SubprocessResult version = run_subprocess({uv, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.stdout_text.starts_with("uv ")) << version.stdout_text;

  // Both variables are removed so that 'pip install x' has no environment or interpreter to fall
  // back on and must report that none was found.
  ScopedEnv no_venv("VIRTUAL_ENV", std::nullopt);
  ScopedEnv no_python("UV_PYTHON", std::nullopt);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  TempDir dir;
  write_file(dir.path() / "occupied" / "file.txt", "x");
  const Case cases[] = {
      {{"frob"}, "unsupported command 'frob'"},
      {{"pip", "install", "x"}, "no virtual environment found"},
      {{"pip", "install", "--python", "/nonexistent/python", "x"},
       "Python interpreter not found: /nonexistent/python"},
      {{"pip", "wheel", "x"}, "unsupported command 'uv pip wheel'"},
      {{"venv", (dir.path() / "occupied").string()}, "exists and is not a virtual environment"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{uv};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SubprocessResult r = run_subprocess(argv);
    EXPECT_NE(r.exit_code, 0) << c.args[0];
    // Exactly one newline: each failure is reported as a single line on stderr.
    EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 1) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find(c.message), std::string::npos) << r.stderr_text;
  }
}

}  // namespace
}  // namespace quorvan::skill
