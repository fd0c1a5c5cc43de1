/*
 * Checks how the session state shown to the model is gathered and printed. EnvironmentSnapshot
 * records the working folder, the git branch with up to ten dirty entries, and a project type from
 * marker files; the git cases build real repositories through the git helper, and one swaps in a
 * hanging fake git to show that a cancel token ends the capture with Cancelled. ActionRecord turns
 * a tool call into a short record, and SessionContext keeps the first goal, a step plan and the
 * actions, rendering them as a prompt section and a one-line summary.
 */
#include "context/session_context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "config/config_manager.hpp"
#include "support/temp_dir.hpp"
#include "util/subprocess.hpp"
#include "util/utf8.hpp"

namespace quorvan::context {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

// The -c settings give commits an identity and make a plain init name its branch main, whatever
// the user's git config says. A failed ASSERT here returns only from this helper, not from the
// calling test.
void git(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git",
                                "-c",
                                "user.name=Test",
                                "-c",
                                "user.email=test@example.com",
                                "-c",
                                "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  SubprocessOptions options;
  options.cwd = repo;
  auto r = run_subprocess(argv, options);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
}

TEST(EnvironmentSnapshotTest, GitWorkingTreeGivesBranchAndDirtyFiles) {
  quorvan::testing::TempHome home;  // keeps the user's git settings out
  TempDir dir;
  git(dir.path(), {"init", "-q"});
  write_file(dir.path() / "package.json", "{}");
  git(dir.path(), {"add", "."});
  git(dir.path(), {"commit", "-q", "-m", "first"});
  git(dir.path(), {"checkout", "-q", "-b", "feature/x"});
  // Twelve new files plus the changed package.json make 13 changes; the snapshot keeps ten, and
  // the prompt reports that kept count.
  for (int i = 0; i < 12; ++i) write_file(dir.path() / ("f" + std::to_string(i) + ".txt"), "x");
  write_file(dir.path() / "package.json", "{\"changed\": true}");

  EnvironmentSnapshot snapshot = EnvironmentSnapshot::capture_at(dir.path());
  EXPECT_EQ(snapshot.cwd, dir.path().string());
  EXPECT_EQ(snapshot.git_branch, "feature/x");
  ASSERT_EQ(snapshot.git_dirty_files.size(), 10u);
  EXPECT_EQ(snapshot.git_dirty_files[0], "M package.json");  // trimmed
  EXPECT_EQ(snapshot.project_type, "node");

  SessionContext context("s1", snapshot);
  EXPECT_NE(context.to_prompt_section().find("Git branch: feature/x (10 uncommitted changes)"),
            std::string::npos);
}

TEST(EnvironmentSnapshotTest, FolderDeepInsideAWorkingTreeGivesItsBranch) {
  quorvan::testing::TempHome home;
  TempDir dir;
  git(dir.path(), {"init", "-q", "-b", "trunk"});
  git(dir.path(), {"commit", "-q", "--allow-empty", "-m", "first"});
  std::filesystem::create_directories(dir.path() / "a" / "b");
  EXPECT_EQ(EnvironmentSnapshot::capture_at(dir.path() / "a" / "b").git_branch, "trunk");
}

TEST(EnvironmentSnapshotTest, FolderOutsideGitHasNoBranch) {
  TempDir dir;
  EnvironmentSnapshot snapshot = EnvironmentSnapshot::capture_at(dir.path());
  EXPECT_EQ(snapshot.git_branch, std::nullopt);
  EXPECT_TRUE(snapshot.git_dirty_files.empty());
  EXPECT_EQ(SessionContext("s", snapshot).to_prompt_section().find("Git branch"),
            std::string::npos);

  // A folder that does not exist gives no branch and no project type rather than an error.
  EnvironmentSnapshot missing = EnvironmentSnapshot::capture_at(dir.path() / "missing");
  EXPECT_EQ(missing.git_branch, std::nullopt);
  EXPECT_EQ(missing.project_type, "");
}

// Markers are checked in a fixed order: pyproject.toml wins over package.json and go.mod over
// Gemfile, and a folder with no marker gets an empty type.
TEST(EnvironmentSnapshotTest, ProjectTypeFollowsTheFirstMarker) {
  const struct {
    std::vector<std::string> files;
    std::string type;
  } cases[] = {
      {{"package.json", "pyproject.toml"}, "python"},
      {{"Cargo.toml"}, "rust"},
      {{"go.mod", "Gemfile"}, "go"},
      {{"build.gradle"}, "java"},
      {{"composer.json"}, "php"},
      {{"README.md"}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) write_file(dir.path() / f, "");
    EXPECT_EQ(EnvironmentSnapshot::capture_at(dir.path()).project_type, c.type) << c.files[0];
  }
}

// capture() takes its folder from g_config's workspace setting, here loaded under a TempHome, not
// from the process's current folder.
TEST(EnvironmentSnapshotTest, CaptureUsesTheConfiguredWorkspace) {
  quorvan::testing::TempHome home;
  g_config.load();
  const fs::path workspace = g_config.get_workspace_dir();
  fs::create_directories(workspace);
  write_file(workspace / "requirements.txt", "");
  EnvironmentSnapshot snapshot = EnvironmentSnapshot::capture();
  EXPECT_EQ(snapshot.cwd, workspace.string());
  EXPECT_EQ(snapshot.project_type, "python");
}

// A git that hangs (a repository on a stalled network mount) is killed when
// the run is cancelled, well before git's own 5-second limit.
TEST(EnvironmentSnapshotTest, CancelEndsAHangingGitPromptly) {
  TempDir dir;
  // The bare .git folder is enough for the capture to run git, and the fake git first on PATH
  // sleeps for 30 seconds.
  fs::create_directories(dir.path() / "repo" / ".git");
  write_file(dir.path() / "bin" / "git", "#!/bin/sh\nexec /bin/sleep 30\n");
  ::chmod((dir.path() / "bin" / "git").c_str(), 0755);
  quorvan::testing::ScopedEnv path("PATH",
                                   (dir.path() / "bin").string() + ":" + std::getenv("PATH"));
  CancelSource source;
  auto snapshot = std::async(std::launch::async, [&] {
    return EnvironmentSnapshot::capture_at(dir.path() / "repo", source.token());
  });
  // Still running after 300 ms shows the capture is stuck in git; it must then finish within three
  // seconds of cancel() and rethrow Cancelled through the future.
  ASSERT_EQ(snapshot.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const auto cancelled_at = std::chrono::steady_clock::now();
  source.cancel();
  ASSERT_EQ(snapshot.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(3));
  EXPECT_THROW(snapshot.get(), Cancelled);
}

// The harmless look-alike: a token that never fires leaves a working git alone.
TEST(EnvironmentSnapshotTest, AnUncancelledTokenKeepsTheGitFields) {
  quorvan::testing::TempHome home;
  TempDir dir;
  git(dir.path(), {"init", "-q", "-b", "trunk"});
  write_file(dir.path() / "a.txt", "a");
  git(dir.path(), {"add", "."});
  git(dir.path(), {"commit", "-q", "-m", "first"});
  CancelSource source;
  EXPECT_EQ(EnvironmentSnapshot::capture_at(dir.path(), source.token()).git_branch, "trunk");
}

// Only execute_skill takes skill_name from the arguments; the fourth argument sets success and
// defaults to true. The summary is counted in characters, each "é" being two bytes: 200 stays
// whole, anything longer is cut to 200 ending in "...".
TEST(ActionRecordTest, FromToolCall) {
  ActionRecord exec = ActionRecord::from_tool_call("execute_skill", {{"skill_name", "pdf"}}, "ok");
  EXPECT_EQ(exec.skill_name, "pdf");
  EXPECT_TRUE(exec.success);
  ActionRecord search =
      ActionRecord::from_tool_call("search_skill", {{"skill_name", "pdf"}}, "r", false);
  EXPECT_EQ(search.skill_name, "");
  EXPECT_FALSE(search.success);

  const struct {
    std::size_t length;
    std::size_t expected;
  } cases[] = {{200, 200}, {201, 200}, {500, 200}, {10, 10}};
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < c.length; ++i) text += "é";
    ActionRecord r = ActionRecord::from_tool_call("x", json::object(), text);
    EXPECT_EQ(utf8_length(r.result_summary), c.expected) << c.length;
    EXPECT_EQ(r.result_summary.ends_with("..."), c.length > 200);
  }
}

// Surrounding whitespace is trimmed and 250 characters become 197 plus "...". A later message
// leaves the goal alone but still counts a turn.
TEST(SessionContextTest, GoalComesFromTheFirstMessageOnly) {
  SessionContext context("s");
  context.update_goal("  " + std::string(250, 'a') + "\n");
  EXPECT_EQ(context.session_goal, std::string(197, 'a') + "...");
  context.update_goal("second");
  EXPECT_EQ(context.session_goal, std::string(197, 'a') + "...");
  EXPECT_EQ(context.turn_count, 2);
}

// Step indexes are zero-based and an out-of-range one is ignored. The plan is active while any
// step is pending, and an empty plan is neither active nor printed.
TEST(SessionContextTest, PlanSteps) {
  SessionContext context("s");
  EXPECT_FALSE(context.has_active_plan());
  context.set_plan({"Step 1: a", "Step 2: b", "Step 3: c"});
  EXPECT_EQ(context.plan_step_count(), 3u);
  EXPECT_TRUE(context.has_active_plan());
  context.mark_step_done(5);
  EXPECT_EQ(context.plan_statuses(), (std::vector<std::string>{"pending", "pending", "pending"}));
  context.mark_step_done(1);
  EXPECT_NE(context.to_prompt_section().find(
                "Task plan:\n  [ ] Step 1: a\n  [x] Step 2: b\n  [ ] Step 3: c"),
            std::string::npos);
  context.mark_step_done(0);
  context.mark_step_done(2);
  EXPECT_FALSE(context.has_active_plan());

  context.set_plan({});
  EXPECT_FALSE(context.has_active_plan());
  EXPECT_EQ(context.to_prompt_section().find("Task plan:"), std::string::npos);
}

// Sections are separated by blank lines. Only the last five of twelve actions are listed, labelled
// with skill_name for execute_skill and with the tool name for search_skill; the 150-character
// result is cut to 80 with no "...". With nothing recorded only the heading remains.
TEST(SessionContextTest, PromptSectionInFull) {
  EnvironmentSnapshot env;
  env.cwd = "/w";
  env.project_type = "go";
  env.git_branch = "main";
  SessionContext context("s", env);
  context.update_goal("Build it");
  context.set_plan({"Step 1: do"});
  for (int i = 1; i <= 12; ++i) {
    context.add_action(ActionRecord::from_tool_call(
        i % 2 ? "execute_skill" : "search_skill", {{"skill_name", "sk" + std::to_string(i)}},
        i == 12 ? std::string(150, 'r') : "result " + std::to_string(i), i != 11));
  }
  const std::string expected =
      "## Session State\n"
      "Working directory: /w\n"
      "Project type: go\n"
      "Git branch: main\n"
      "\n"
      "Current goal: Build it\n"
      "\n"
      "Task plan:\n"
      "  [ ] Step 1: do\n"
      "\n"
      "Recent actions (12 total):\n"
      "  - search_skill: OK \u2014 result 8\n"
      "  - sk9: OK \u2014 result 9\n"
      "  - search_skill: OK \u2014 result 10\n"
      "  - sk11: FAIL \u2014 result 11\n"
      "  - search_skill: OK \u2014 " +
      std::string(80, 'r');
  EXPECT_EQ(context.to_prompt_section(), expected);
  EXPECT_EQ(SessionContext("empty").to_prompt_section(), "## Session State");
}

// The goal is cut to 100 characters with no "...". Skills are listed once each in first-use order
// up to five, so f is left out; the search still counts toward 7 of 8 actions. Without a goal the
// summary starts at the actions part.
TEST(SessionContextTest, Summary) {
  SessionContext context("s");
  EXPECT_EQ(context.to_summary(), "Empty session");
  context.update_goal(std::string(120, 'g'));
  EXPECT_EQ(context.to_summary(), std::string(100, 'g'));

  for (const char* skill : {"a", "b", "a", "c", "d", "e", "f"}) {
    context.add_action(ActionRecord::from_tool_call("execute_skill", {{"skill_name", skill}}, "r"));
  }
  context.add_action(ActionRecord::from_tool_call("search_skill", json::object(), "r", false));
  EXPECT_EQ(context.to_summary(),
            std::string(100, 'g') + " | Skills: a, b, c, d, e | Actions: 7/8 succeeded");

  SessionContext searches("t");
  searches.add_action(ActionRecord::from_tool_call("search_skill", json::object(), "r"));
  EXPECT_EQ(searches.to_summary(), "Actions: 1/1 succeeded");
}

}  // namespace
}  // namespace quorvan::context
