#include "util/subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

namespace quorvan {
namespace {

using namespace std::chrono;
using quorvan::testing::TempDir;

// Whether process `pid` is gone (or only a zombie waiting for its reaper),
// polling for up to two seconds.
bool process_gone(pid_t pid) {
  const auto stop = steady_clock::now() + seconds(2);
  while (steady_clock::now() < stop) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      char buffer[512] = {};
      std::fread(buffer, 1, sizeof buffer - 1, f);
      std::fclose(f);
      stat = buffer;
      auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
        return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(SubprocessTest, CapturesBothStreamsAndTheExitCode) {
  const struct {
    const char* script;
    int exit_code;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"printf 'x'; exit 3", 3, "x", ""},
      {"kill -TERM $$", -SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    SubprocessResult r = run_shell(c.script);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.stdout_text, c.out) << c.script;
    EXPECT_EQ(r.stderr_text, c.err) << c.script;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.ok(), c.exit_code == 0);
  }
}

TEST(SubprocessTest, MergedStderrGoesIntoStdout) {
  SubprocessOptions options;
  options.merge_stderr = true;
  SubprocessResult r = run_shell("echo a; echo b >&2; echo c", options);
  EXPECT_EQ(r.stdout_text, "a\nb\nc\n");
  EXPECT_EQ(r.stderr_text, "");
}

TEST(SubprocessTest, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  // 4 MB on each stream while 4 MB are fed in: every pipe buffer fills.
  SubprocessOptions options;
  options.input = std::string(4 << 20, 'i');
  options.timeout = seconds(60);
  SubprocessResult r = run_shell("head -c 4194304 /dev/zero | tr '\\0' e >&2 & cat; wait", options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, *options.input);
  EXPECT_EQ(r.stderr_text, std::string(4 << 20, 'e'));
}

TEST(SubprocessTest, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  SubprocessOptions options;
  options.input = std::string(1 << 20, 'x');  // more than a pipe holds
  SubprocessResult r = run_shell("exit 0", options);
  EXPECT_EQ(r.exit_code, 0);
  // Without input, standard input is empty.
  EXPECT_EQ(run_shell("cat").stdout_text, "");
}

TEST(SubprocessTest, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  SubprocessOptions options;
  options.cwd = dir.path();
  options.env = Environment{{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}};
  SubprocessResult r = run_shell("pwd; echo \"$ONLY\"; echo \"${HOME:-unset}\"", options);
  EXPECT_EQ(r.stdout_text, dir.path().string() + "\nthis\nunset\n");

  EXPECT_FALSE(current_environment().empty());
}

TEST(SubprocessTest, StartFailuresAreReported) {
  EXPECT_THROW(run_subprocess({"quorvan-no-such-program-xyz"}), SubprocessError);
  EXPECT_THROW(run_subprocess({"/nonexistent/prog"}), SubprocessError);
  EXPECT_THROW(run_subprocess({}), std::invalid_argument);
  SubprocessOptions options;
  options.cwd = "/nonexistent/folder";
  try {
    run_subprocess({"true"}, options);
    FAIL() << "expected an error";
  } catch (const SubprocessError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/folder"), std::string::npos) << e.what();
  }
}

TEST(SubprocessTest, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  SubprocessOptions options;
  options.timeout = milliseconds(300);
  const auto start = steady_clock::now();
  SubprocessResult r = run_shell(
      "echo started; sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30", options);
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exit_code, -SIGKILL);
  EXPECT_EQ(r.stdout_text, "started\n");
  const pid_t grandchild = std::stoi(quorvan::testing::read_file(pid_file));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(SubprocessTest, BackgroundProcessHoldingTheOutputDoesNotBlockTheReturn) {
  const auto start = steady_clock::now();
  SubprocessResult r = run_shell("sleep 3 & echo done");
  EXPECT_EQ(r.stdout_text, "done\n");
  EXPECT_LT(steady_clock::now() - start, seconds(2));
}

TEST(SubprocessTest, ChattyBackgroundProcessCannotHoldTheCallPastTheDeadline) {
  TempDir dir;
  const auto pid_file = dir.path() / "writer.pid";
  SubprocessOptions options;
  options.timeout = milliseconds(500);
  const auto start = steady_clock::now();
  SubprocessResult r = run_shell("(while :; do echo tick; sleep 0.01; done) & echo $! > '" +
                                     pid_file.string() + "'; echo done",
                                 options);
  EXPECT_LT(steady_clock::now() - start, seconds(3));
  // The command itself finished: not a time-out.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.stdout_text.find("done\n"), std::string::npos);
  ::kill(std::stoi(quorvan::testing::read_file(pid_file)), SIGKILL);
}

TEST(SubprocessTest, CancellationKillsTheGroupAndThrows) {
  CancelSource source;
  SubprocessOptions options;
  options.cancel = source.token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    source.cancel();
  });
  const auto start = steady_clock::now();
  EXPECT_THROW(run_shell("sleep 30", options), Cancelled);
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  canceller.join();

  // A token that fired already starts nothing.
  TempDir dir;
  EXPECT_THROW(run_shell("touch '" + (dir.path() / "ran").string() + "'", options), Cancelled);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

}  // namespace
}  // namespace quorvan

namespace quorvan {
namespace {

TEST(SubprocessTest, TimeoutKillsDescendantsThatLeftTheGroup) {
  // Each survivor trick in turn; the harmless look-alike is a plain
  // background child, which must be killed the same way.
  const std::pair<const char*, std::string> cases[] = {
      {"setsid", "setsid sleep 300 & echo $! > PIDFILE; sleep 100"},
      {"double fork with setsid",
       "python3 -c 'import os,time\n"
       "if os.fork() == 0:\n"
       "    os.setsid()\n"
       "    if os.fork() == 0:\n"
       "        open(\"PIDFILE\", \"w\").write(str(os.getpid())); time.sleep(300)\n"
       "    os._exit(0)\n"
       "time.sleep(100)'"},
      {"plain background child", "sleep 300 & echo $! > PIDFILE; sleep 100"},
  };
  for (const auto& [label, script] : cases) {
    TempDir dir;
    const std::string pid_file = (dir.path() / "survivor.pid").string();
    std::string command = script;
    command.replace(command.find("PIDFILE"), 7, pid_file);
    SubprocessOptions options;
    options.timeout = milliseconds(1500);
    SubprocessResult r = run_shell(command, options);
    EXPECT_TRUE(r.timed_out) << label;
    const pid_t survivor = std::stoi(quorvan::testing::read_file(pid_file));
    EXPECT_TRUE(process_gone(survivor)) << label;
    ::kill(survivor, SIGKILL);
  }
}

TEST(SubprocessTest, TrackedLeftoversEndAtExitAndOthersAreLeftAlone) {
  ASSERT_TRUE(become_child_subreaper());
  TempDir dir;
  auto start = [&](const std::string& name, bool track) {
    const std::string pid_file = (dir.path() / name).string();
    SubprocessOptions options;
    options.track_leftovers = track;
    EXPECT_TRUE(run_shell("setsid sleep 300 & echo $! > '" + pid_file + "'", options).ok());
    return static_cast<pid_t>(std::stoi(quorvan::testing::read_file(pid_file)));
  };
  const pid_t tracked = start("tracked.pid", true);
  const pid_t untracked = start("untracked.pid", false);  // like an update helper
  end_tracked_leftovers();
  EXPECT_TRUE(process_gone(tracked));
  EXPECT_EQ(::kill(untracked, 0), 0);
  ::kill(untracked, SIGKILL);
  ::waitpid(untracked, nullptr, 0);
}

TEST(SubprocessTest, PerStreamLimitsKeepTheFirstBytesAndDrainTheRest) {
  SubprocessOptions options;
  options.stdout_limit = 1000;
  options.stderr_limit = 10;
  SubprocessResult r =
      run_shell("head -c 5000000 /dev/zero | tr '\\0' a; echo 0123456789abc >&2; exit 4", options);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.stdout_text, std::string(1000, 'a'));
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_text, "0123456789");
  EXPECT_TRUE(r.stderr_truncated);

  // Output exactly at the limit is not truncated.
  options.stdout_limit = 3;
  r = run_shell("printf abc", options);
  EXPECT_EQ(r.stdout_text, "abc");
  EXPECT_FALSE(r.stdout_truncated);
}

TEST(SubprocessTest, PreExecHookRunsInTheChildAndItsFailureStopsTheStart) {
  SubprocessOptions options;
  // A hook that only makes system calls: it lowers the child's priority.
  options.pre_exec = [] {
    errno = 0;
    return ::nice(3) == -1 && errno != 0 ? errno : 0;
  };
  const int own = ::getpriority(PRIO_PROCESS, 0);
  SubprocessResult r = run_shell("cut -d' ' -f19 /proc/self/stat", options);
  EXPECT_EQ(r.stdout_text, std::to_string(std::min(own + 3, 19)) + "\n");
  EXPECT_EQ(run_shell("cut -d' ' -f19 /proc/self/stat").stdout_text, std::to_string(own) + "\n");

  options.pre_exec = [] { return EPERM; };
  try {
    run_shell("true", options);
    FAIL() << "expected an error";
  } catch (const SubprocessError& e) {
    EXPECT_EQ(e.error_number(), EPERM);
    EXPECT_NE(std::string(e.what()).find("restrictions could not be applied"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvan

namespace quorvan {
namespace {

// A child that keeps running: its pipes talk both ways, and ending it kills
// what it started too.
TEST(SubprocessTest, PipedChildTalksAndEndsWithItsDescendants) {
  SubprocessOptions options;
  PipedChild child = spawn_piped({"/bin/sh", "-c",
                                  "sleep 300 & echo started; read line; echo \"got $line\"; "
                                  "echo oops >&2; wait"},
                                 options);
  ASSERT_GT(child.pid, 0);
  const std::string line = "hello\n";
  ASSERT_EQ(::write(child.stdin_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string out;
  char buffer[256];
  while (out.find("got hello\n") == std::string::npos) {
    const ssize_t n = ::read(child.stdout_fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out, "started\ngot hello\n");
  const ssize_t n = ::read(child.stderr_fd, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "oops\n");
  // Still waiting for its background sleep: ending it takes the sleep along.
  EXPECT_EQ(end_piped_child(child.pid), -SIGKILL);
  // End of output: nothing of the group holds the pipe any more.
  EXPECT_EQ(::read(child.stdout_fd, buffer, sizeof buffer), 0);
  for (int fd : {child.stdin_fd, child.stdout_fd, child.stderr_fd}) ::close(fd);

  // The look-alike: a child that ended on its own gives its status.
  PipedChild quick = spawn_piped({"/bin/sh", "-c", "exit 7"}, options);
  ::close(quick.stdin_fd);
  for (int i = 0; i < 200; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(quick.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == quick.pid) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(end_piped_child(quick.pid), 7);
  for (int fd : {quick.stdout_fd, quick.stderr_fd}) ::close(fd);

  EXPECT_THROW(spawn_piped({"/nonexistent/program"}, options), SubprocessError);
}

}  // namespace
}  // namespace quorvan
