// The .deb as a user receives it: unpacked with dpkg-deb into a temporary
// root, its programs run from there in a temporary HOME (version, the
// configuration, a one-shot agent run against the fake model, the desktop
// under Xvfb), and its contents and dependencies read back.
#include <gtest/gtest.h>

#include "release_fixture.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace quorvan::testing {
namespace {
namespace fs = std::filesystem;

TEST(DebPackage, UnpackedPackageRunsInTheXdgLayout) {
  TempHome home;
  TempDir work;
  // On no match, build_package returns an empty path and records a failure. The ASSERT then stops
  // the test before any dpkg-deb call gets an empty file name.
  const fs::path deb = build_package(work.path() / "out", ".deb");
  ASSERT_FALSE(deb.empty());

  // `dpkg-deb -f` prints only the Depends control field. Each library is checked as a substring,
  // so an entry with a version constraint still matches.
  SubprocessResult depends = run_program({"dpkg-deb", "-f", deb.string(), "Depends"});
  ASSERT_EQ(depends.exit_code, 0) << depends.stderr_text;
  for (const char* library : {"libc6", "libcurl4", "libsqlite3-0", "libqt6widgets6"}) {
    EXPECT_TRUE(holds(depends.stdout_text, library)) << library << " in " << depends.stdout_text;
  }
  SubprocessResult listing = run_program({"dpkg-deb", "-c", deb.string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.stderr_text;
  for (const char* file :
       {"./usr/bin/quorvan", "./usr/bin/quorvan-desktop",
        "./usr/share/applications/quorvan-desktop.desktop",
        "./usr/share/icons/hicolor/scalable/apps/quorvan.svg", "./usr/share/man/man1/quorvan.1.gz",
        "./usr/share/bash-completion/completions/quorvan",
        "./usr/share/zsh/vendor-completions/_quorvan",
        "./usr/share/quorvan/resources/builtin/skills/", "./usr/share/quorvan/resources/bin/uv",
        "./usr/share/quorvan/resources/locales/en_US.json",
        "./usr/share/quorvan/assets/cl100k_base.tiktoken", "./usr/share/quorvan/assets/vec0.so"}) {
    // `holds` is a substring test on the listing, whose lines end with the path. For the uv entry
    // a "\n" is appended so that the path must end the line and cannot be matched by a longer file
    // name that starts with it.
    EXPECT_TRUE(holds(listing.stdout_text, std::string(file) + (holds(file, "/uv") ? "\n" : "")))
        << file;
  }

  const fs::path root = work.path() / "root";
  // `dpkg-deb -x` extracts the files under root without installing anything, so the programs run
  // from their packaged paths.
  SubprocessResult unpacked = run_program({"dpkg-deb", "-x", deb.string(), root.string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.stderr_text;
  const std::string quorvan = (root / "usr" / "bin" / "quorvan").string();

  // Stripped, with the debug information linked from apart.
  SubprocessResult sections = run_program({"readelf", "-S", "-W", quorvan});
  // `readelf -S -W` lists section headers. A missing .debug_info with a present .gnu_debuglink
  // means the binary was stripped and points at a separate debug file.
  EXPECT_FALSE(holds(sections.stdout_text, ".debug_info"));
  EXPECT_TRUE(holds(sections.stdout_text, ".gnu_debuglink"));

  SubprocessResult version = run_program({quorvan, "--version"});
  ASSERT_EQ(version.exit_code, 0) << version.stderr_text;
  // Takes the text after the first space, e.g. "quorvan 1.4.2\n" gives "1.4.2\n", and then drops
  // the newline. With no space, find returns npos and npos + 1 wraps to 0, so the whole output is
  // used.
  std::string number = version.stdout_text.substr(version.stdout_text.find(' ') + 1);
  if (!number.empty() && number.back() == '\n') number.pop_back();
  // The package file name must carry the same version, e.g. "quorvan_1.4.2_" for 1.4.2.
  EXPECT_TRUE(holds(deb.filename().string(), "quorvan_" + number + "_")) << number << " " << deb;

  SubprocessResult show = run_program({quorvan, "config", "show"});
  ASSERT_EQ(show.exit_code, 0) << show.stdout_text << show.stderr_text;
  // `config show` must have written the config under the XDG layout in the temporary HOME, and
  // nothing directly under HOME/quorvan.
  EXPECT_TRUE(fs::exists(home.path() / ".config" / "quorvan" / "config.json"));
  EXPECT_FALSE(fs::exists(home.path() / "quorvan"));

  FakeLlmServer model;
  model.start();
  // Points the default profile at the fake model server. Every set must succeed before any answer
  // is queued.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"llm.profiles.default.base_url", model.base_url()},
           {"llm.profiles.default.api_key", "sk-test"},
           {"llm.profiles.default.model", "openai/gpt-test"},
           {"llm.profiles.default.timeout", "10"}}) {
    SubprocessResult set = run_program({quorvan, "config", "set", key, value});
    ASSERT_EQ(set.exit_code, 0) << key << ": " << set.stderr_text;
  }
  // Two answers are queued: first a JSON object with mode "direct" and a task, then the plain text
  // that the test expects on stdout.
  model.enqueue(fake::text(R"({"mode": "direct", "task": "answer"})"));
  model.enqueue(fake::text("Hello from the packaged copy."));
  SubprocessResult agent = run_program({quorvan, "agent", "-m", "hello", "--no-markdown"});
  EXPECT_EQ(agent.exit_code, 0) << agent.stdout_text << agent.stderr_text;
  EXPECT_TRUE(holds(agent.stdout_text, "Hello from the packaged copy.")) << agent.stdout_text;
  // The built-in skills came from the package's resources.
  EXPECT_TRUE(
      fs::exists(home.path() / ".local" / "share" / "quorvan" / "skills" / "pdf" / "SKILL.md"));
  model.stop();

  // The desktop starts under Xvfb and is still running when stopped.
  SubprocessResult desktop = run_program(
      {"xvfb-run", "-a", "timeout", "8", (root / "usr" / "bin" / "quorvan-desktop").string()}, 60);
  // 124 is timeout's exit code when it had to kill the program. An earlier exit, such as a crash
  // at start, gives any other code.
  EXPECT_EQ(desktop.exit_code, 124) << desktop.stdout_text << desktop.stderr_text;
}

}  // namespace
}  // namespace quorvan::testing
