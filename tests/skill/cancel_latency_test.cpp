// Every blocking step of the sandbox takes the run's cancel token: stand-ins
// for uv and for the interpreter hang, and cancelling ends each step with
// Cancelled long before the step's own time-out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>

#include "executor_fixture.hpp"
#include "sandbox_fixture.hpp"
#include "skill/sandbox/analyzer.hpp"
#include "skill/sandbox/uv_local_sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/cancel.hpp"

namespace quorvan::skill {
namespace {
namespace fs = std::filesystem;
using quorvan::testing::ScopedEnv;
using quorvan::testing::write_file;
using testing::SandboxHome;
using Clock = std::chrono::steady_clock;

// Far below every time-out of the steps (30 s and more), far above the
// 100 ms the steps take on an idle machine.
constexpr auto kGenerousBound = std::chrono::seconds(3);

fs::path hanging_program(const fs::path& dir, const std::string& name) {
  const fs::path path = dir / name;
  write_file(path, "#!/bin/sh\nexec /bin/sleep 30\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Runs `step` on a thread, cancels it once it is under way and returns how
// long the step took to end after the cancel; fails unless it threw Cancelled.
Clock::duration cancel_latency(const std::function<void(const CancelToken&)>& step) {
  CancelSource source;
  auto done = std::async(std::launch::async, [&] {
    try {
      step(source.token());
    } catch (const Cancelled&) {
      return true;
    }
    return false;
  });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the step ended before it was cancelled";
  const Clock::time_point cancelled_at = Clock::now();
  source.cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Clock::duration latency = Clock::now() - cancelled_at;
  EXPECT_TRUE(done.get()) << "the step did not end with Cancelled";
  return latency;
}

TEST(CancelLatency, EverySandboxStepEndsPromptly) {
  const struct {
    const char* name;
    bool link_venv;
    std::function<void(const CancelToken&, const fs::path& python)> step;
  } cases[] = {
      {"first environment creation", false,
       [](const CancelToken& c, const fs::path&) { get_sandbox(c); }},
      {"pip bootstrap into an existing environment", true,
       [](const CancelToken& c, const fs::path&) { get_sandbox(c); }},
      {"installed-package probe", true,
       [](const CancelToken& c, const fs::path& python) {
         PythonPackageProbe(python).missing({"requests"}, c);
       }},
      {"syntax probe", true,
       [](const CancelToken& c, const fs::path& python) {
         check_python_syntax(python, "print(1)\n", c);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxHome home(c.link_venv);
    // In the home folder, which confined commands may read and run.
    const fs::path bin = home.path() / "stand-ins";
    const fs::path python = hanging_program(bin, "python3");
    hanging_program(bin, "uv");
    ScopedEnv on_path("PATH", bin.string() + ":" + std::getenv("PATH"));
    const Clock::duration latency =
        cancel_latency([&](const CancelToken& token) { c.step(token, python); });
    EXPECT_LT(latency, kGenerousBound);
    RecordProperty(
        c.name,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
  }
}

// The harmless look-alike: an uncancelled token lets the real steps finish.
TEST(CancelLatency, AnUncancelledTokenChangesNothing) {
  SandboxHome home;
  CancelSource source;
  auto sandbox = get_sandbox(source.token());
  EXPECT_TRUE(sandbox->is_installed("pip", source.token()));
  EXPECT_FALSE(check_python_syntax(sandbox->python_executable(), "print(1)\n", source.token()));
  EXPECT_TRUE(sandbox->install_python_deps({"pip"}, std::nullopt, source.token()).first);
}

// A venv whose creation was cancelled has no version marker and is made
// again by the next sandbox.
TEST(CancelLatency, ACancelledCreationIsRedoneNextTime) {
  SandboxHome home(false);
  {
    const fs::path bin = home.path() / "stand-ins";
    hanging_program(bin, "uv");
    ScopedEnv on_path("PATH", bin.string() + ":" + std::getenv("PATH"));
    cancel_latency([](const CancelToken& c) { get_sandbox(c); });
  }
  auto sandbox = get_sandbox();
  EXPECT_TRUE(fs::exists(sandbox->python_executable()));
  EXPECT_TRUE(fs::exists(sandbox->venv_dir() / VERSION_MARKER_NAME));
}

class ExecutorCancelTest : public testing::ExecutorTest {};

// Through the real executor and sandbox against the fake model server: a
// model call that does not answer, a skill command that sleeps, and the
// first environment made for an executor.
TEST_F(ExecutorCancelTest, EachPhaseOfAnExecutionEndsPromptly) {
  const Skill skill = make_skill("sleeper", "sleeper", "Wait as asked.\n");
  executor();  // the shared sandbox, made before the clock starts

  const struct {
    const char* name;
    std::function<void()> prepare;
    std::function<void(const CancelToken&)> step;
  } cases[] = {
      {"model call",
       [&] {
         ordered_json reply = quorvan::testing::fake::text("late");
         reply["delay_ms"] = 30000;
         server_.enqueue(reply);
       },
       [&](const CancelToken& c) { executor().execute(skill, "q", {}, c); }},
      {"sleep 30 in a skill",
       [&] {
         server_.enqueue(quorvan::testing::fake::tool_calls(
             {quorvan::testing::fake::tool_call("c1", "bash", {{"command", "sleep 30"}})}));
       },
       [&](const CancelToken& c) { executor().execute(skill, "q", {}, c); }},
      {"first environment creation",
       [&] {
         const fs::path bin = home_->path() / "stand-ins";
         hanging_program(bin, "uv");
         fs::remove(fs::path(*g_config.paths()->venv_dir));
       },
       [&](const CancelToken& c) { SkillExecutor(nullptr, client_, c); }},
  };
  const fs::path bin = home_->path() / "stand-ins";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    ScopedEnv on_path("PATH", bin.string() + ":" + std::getenv("PATH"));
    const Clock::duration latency = cancel_latency(c.step);
    EXPECT_LT(latency, kGenerousBound);
    RecordProperty(
        c.name,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
  }
}

}  // namespace
}  // namespace quorvan::skill
