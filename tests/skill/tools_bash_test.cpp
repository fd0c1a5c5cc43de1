/*
 * Exercises the bash tool and two command rewrites it comes with: bare python words are pointed at
 * a given interpreter, and uv pip install picks up index options from an environment map. The
 * rewrite tests are pure string checks. The BashToolTest cases run real shell commands inside a
 * fresh SandboxHome and compare the tool's formatted text. They cover exit codes, which streams
 * are shown, stdin, output truncation, working-folder resolution and the environment a command
 * sees. They also cover timeouts that must also kill backgrounded children, and refusal of a
 * working folder outside the allowed paths.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "sandbox_fixture.hpp"
#include "skill/platform.hpp"
#include "skill/sandbox/uv_tool.hpp"
#include "skill/tools/bash_tool.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::read_file;
using quorvan::testing::ScopedEnv;
using testing::SandboxHome;

// Only the command is set; tests fill base_dir, work_dir, env or stdin_text afterwards where they
// need them.
BashArgs command(std::string text) {
  BashArgs args;
  args.command = std::move(text);
  return args;
}

// Only a bare python, python3 or py word in command position is replaced: at the start or after
// &&, ; or |. A bare pip becomes the interpreter plus -m pip. pytest, pip3, absolute paths, words
// inside ( ) or $( ) and arguments of other commands such as echo stay as written.
TEST(BashRewrites, InterpreterWords) {
  const std::string p = "/v/bin/python";
  const std::pair<std::string, std::string> cases[] = {
      {"python x.py && pip install y",
       "\"/v/bin/python\" x.py && \"/v/bin/python\" -m pip install y"},
      {"python3 -m http.server", "\"/v/bin/python\" -m http.server"},
      {"py script.py", "\"/v/bin/python\" script.py"},
      {"python", "\"/v/bin/python\""},
      {"cd a;python b.py | python3 -c 'x'",
       "cd a;\"/v/bin/python\" b.py | \"/v/bin/python\" -c 'x'"},
      {"pytest -q", "pytest -q"},
      {"pip3 install x", "pip3 install x"},
      {"/usr/bin/python x", "/usr/bin/python x"},
      {"(python x)", "(python x)"},
      {"echo $(python x)", "echo $(python x)"},
      {"echo python x", "echo python x"},
  };
  // Streaming the input names the failing case in the test output.
  for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_python_command(in, p), out) << in;
}

// UV_PIP_INDEX_URL becomes --index-url and each space-separated entry of PIP_EXTRA_INDEX_URL
// becomes its own --extra-index-url. All of them are inserted right after "uv pip install", ahead
// of the package names.
TEST(BashRewrites, PackageIndex) {
  const Environment mirror = {{"UV_PIP_INDEX_URL", "https://m/simple"},
                              {"PIP_EXTRA_INDEX_URL", "https://e1 https://e2"}};
  EXPECT_EQ(rewrite_uv_pip_command("uv pip install requests", mirror),
            "uv pip install --index-url \"https://m/simple\" --extra-index-url \"https://e1\" "
            "--extra-index-url \"https://e2\" requests");
  // With only PIP_INDEX_URL set, it supplies --index-url, and every uv pip install line of a
  // multi-line command is rewritten, not just the first.
  EXPECT_EQ(rewrite_uv_pip_command("cd x && uv pip install a\nuv pip install b",
                                   {{"PIP_INDEX_URL", "https://p"}}),
            "cd x && uv pip install --index-url \"https://p\" a\n"
            "uv pip install --index-url \"https://p\" b");
  // A command that already names --index-url is left as it is, even though the mirror also carries
  // extra indexes.
  EXPECT_EQ(rewrite_uv_pip_command("uv pip install --index-url https://x a", mirror),
            "uv pip install --index-url https://x a");
  EXPECT_EQ(rewrite_uv_pip_command("uv pip install a", {}), "uv pip install a");
  // With no package after install there is nothing to insert before, so the command is returned
  // unchanged.
  EXPECT_EQ(rewrite_uv_pip_command("uv pip install", mirror), "uv pip install");
}

// Each test gets its own SandboxHome; its workspace is the folder bash_tool runs in unless
// base_dir or work_dir say otherwise.
class BashToolTest : public ::testing::Test {
 protected:
  SandboxHome home;
};

TEST_F(BashToolTest, OutcomesOfExitCodesAndStreams) {
  // With exit status 0, output on stderr alone is dropped and reported as no output; stderr is
  // shown only once the exit code is non-zero.
  EXPECT_EQ(bash_tool(command("echo oops >&2")), "SUCCESS: (No output)");
  EXPECT_EQ(bash_tool(command("echo out; echo err >&2; exit 3")),
            "EXIT CODE: 3\nSTDOUT:\nout\nSTDERR:\nerr");
  // Both the command's leading spaces and the output's surrounding whitespace are trimmed, so "
  // hi  \n" comes back as "hi".
  EXPECT_EQ(bash_tool(command("  printf '  hi  \\n'")), "STDOUT:\nhi");
  BashArgs with_input = command("cat");
  with_input.stdin_text = "fed through stdin";
  EXPECT_EQ(bash_tool(with_input), "STDOUT:\nfed through stdin");
  // 60000 bytes of 'a' come back as the first 50000 followed by the truncation marker.
  std::string big = bash_tool(command("head -c 60000 /dev/zero | tr '\\0' a"));
  EXPECT_EQ(big, "STDOUT:\n" + std::string(50000, 'a') + "\n... [STDOUT TRUNCATED]");
}

// The test checks that a variable from the test process's own environment is not passed on (it
// echoes as []). A config env key is visible both as written and upper-cased (my_setting and
// MY_SETTING both give v). args.env adds EXTRA. python resolves into the configured venv and uv to
// the bundled binary.
TEST_F(BashToolTest, RunsInTheWorkspaceWithTheSandboxEnvironment) {
  ScopedEnv secret("QV_TEST_SECRET_API_KEY", "secret");
  home.set("env", {{"my_setting", "v"}, {"TAVILY_API_KEY", "k"}});
  BashArgs args = command(
      "pwd; python -c 'import sys; print(sys.prefix)'; command -v uv; "
      "echo \"[$QV_TEST_SECRET_API_KEY]\" \"$MY_SETTING\" \"$my_setting\" \"$EXTRA\"");
  args.env = Environment{{"EXTRA", "e"}};
  const std::string out = bash_tool(args);
  const std::string venv = *g_config.paths()->venv_dir;
  EXPECT_EQ(out, "STDOUT:\n" + fs::canonical(home.workspace()).string() + "\n" + venv + "\n" +
                     find_bundled_uv()->string() + "\n[] v v e");
}

// A relative work_dir is joined to base_dir, so "inner" under base_dir ws/sub runs in
// ws/sub/inner; a folder that does not exist makes the call fail.
TEST_F(BashToolTest, WorkDirIsResolvedAgainstBaseDir) {
  fs::create_directories(home.workspace() / "sub" / "inner");
  BashArgs args = command("pwd");
  args.base_dir = (home.workspace() / "sub").string();
  args.work_dir = "inner";
  EXPECT_EQ(bash_tool(args),
            "STDOUT:\n" + fs::canonical(home.workspace() / "sub" / "inner").string());
  args.work_dir = "missing";
  EXPECT_TRUE(bash_tool(args).starts_with("ERR: bash execution failed: ")) << bash_tool(args);
}

// With a 1 s limit, the command leaves a nohup'd sleep running, records its pid and then blocks in
// a foreground sleep. The call must return well under 10 s with the timeout hint, and the
// background sleep must also be gone afterwards.
TEST_F(BashToolTest, TimeOutKillsACommandThatBackgroundsAChild) {
  home.set("skills.execution.bash_timeout_sec", 1);
  // In the workspace: commands write nowhere else.
  const fs::path pid_file = home.workspace() / "child.pid";
  const auto start = std::chrono::steady_clock::now();
  std::string out = bash_tool(
      command("nohup sleep 60 & echo $! > '" + pid_file.string() + "'; echo started; sleep 60"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(out,
            "ERR: Command timed out after 1s. If starting a server, run it in background with "
            "'nohup ... &'");
  const pid_t child = std::stoi(read_file(pid_file));
  bool gone = false;
  // kill with signal 0 only tests whether the pid still exists; polling 100 times at 20 ms gives
  // the child about 2 s to disappear.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);

  // A server started in the background the advised way does not hold the call.
  home.set("skills.execution.bash_timeout_sec", 30);
  const auto again = std::chrono::steady_clock::now();
  out = bash_tool(command("nohup sleep 3 & echo $! > '" + pid_file.string() + "'; echo ok"));
  // Returning in under 3 s means the call did not wait for the 3 s background sleep, only for the
  // foreground echo.
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(3));
  EXPECT_EQ(out, "STDOUT:\nok");
  ::kill(std::stoi(read_file(pid_file)), SIGKILL);
}

// With path validation on, a working folder of "/" is refused before any command runs.
TEST_F(BashToolTest, ConfinedWorkingFolder) {
  home.set("paths.path_validation_enabled", true);
  BashArgs args = command("pwd");
  args.work_dir = "/";
  EXPECT_TRUE(bash_tool(args).starts_with("ERR: bash execution failed: Access denied: Path '/'"));
}

}  // namespace
}  // namespace quorvan::skill
