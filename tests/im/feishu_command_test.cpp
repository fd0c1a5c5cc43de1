// `quorvan feishu` as a program: stand-in receiver and sender scripts (a
// `node` of our own first on PATH) and the fake model server answering
// slowly. Ctrl+C while an answer is running ends the program within 2 s.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/config_manager.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"
#include "util/paths.hpp"

// The child's environment is built from this list, with PATH replaced by one that finds the fake
// `node` first.
extern char** environ;

namespace quorvan::im {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace fake = quorvan::testing::fake;

// A child with its standard output on a pipe.
struct Child {
  // A pid or fd of -1 means none is held; wait() resets pid once the child is reaped. `output`
  // keeps everything read so far.
  pid_t pid = -1;
  int out = -1;
  std::string output;

  // Reads until `text` shows up (or `limit` passes); true when it did.
  bool read_until(const std::string& text, std::chrono::milliseconds limit) {
    // The pipe is non-blocking, so EAGAIN means no data yet and the loop sleeps 10 ms. EOF returns
    // whether the text arrived, EINTR retries, and any other error gives up.
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        return output.find(text) != std::string::npos;
      } else if (errno == EAGAIN) {
        std::this_thread::sleep_for(10ms);
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }
  // Waits for the exit; the status, or -1 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit) {
    // Polls every 5 ms without blocking. A death by signal is reported as 128 plus the signal, so
    // SIGINT (2) gives 130.
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  // A child still running is killed and reaped so no zombie is left. The read end is closed
  // afterwards.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

class FeishuCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    // Every chat reply is held for 60000 ms, so any answer is still waiting on the model when a
    // signal arrives.
    ordered_json slow = fake::text(R"({"mode": "direct", "task": "t"})");
    slow["delay_ms"] = 60000;  // released when the server stops
    server_.set_default_reply(slow);
    config::ConfigManager config(PathManager::get_config_file());
    ordered_json raw = fake::with_test_profile(config.load_user_template(), server_.base_url(),
                                               {{"timeout", 120}});
    raw["im"]["feishu"] = {{"app_id", "cli_0123456789abcdef"},
                           {"app_secret", "secret"},
                           {"allowed_senders", {"ou_a"}}};
    ASSERT_FALSE(config.save_raw_config(raw).has_value());

    // The fake `node` handles two cases. Called with the receiver script, it prints readiness and
    // one message from ou_a, then blocks on stdin. If `not_ready` exists it instead prints a
    // connection error containing an escape sequence to stderr and exits 2. Any other script
    // appends its stdin to sent.log, so that file exists only if something was sent.
    const fs::path node = bin_.path() / "node";
    quorvan::testing::write_file(
        node,
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "  *feishu_receiver.js)\n"
        "    if [ -f '" +
            (bin_.path() / "not_ready").string() +
            "' ]; then echo 'feishu: connection failed: code=10003 \x1b[2J' >&2; exit 2; fi\n"
            "    echo '{\"ready\": true}'\n"
            "    echo '{\"sender_id\": \"ou_a\", \"content\": \"a slow question\"}'\n"
            "    exec cat > /dev/null;;\n"
            "  *) cat >> '" +
            (bin_.path() / "sent.log").string() + "';;\n" + "esac\n");
    ::chmod(node.c_str(), 0755);
  }
  void TearDown() override { server_.stop(); }

  // Replaces the im.feishu section of the configuration.
  void configure_feishu(const ordered_json& feishu) {
    config::ConfigManager config(PathManager::get_config_file());
    ordered_json raw = config.get_raw_config();
    raw["im"]["feishu"] = feishu;
    ASSERT_FALSE(config.save_raw_config(raw).has_value());
  }

  // O_CLOEXEC keeps the pipe out of other children, while dup2 gives the child its own stdout and
  // stderr on the write end. The parent closes its write end so reads see EOF once the child
  // exits.
  Child start() {
    Child child;
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    const std::string path = "PATH=" + bin_.path().string() + ":" + std::getenv("PATH");
    std::vector<std::string> env_storage = {path};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "PATH=", 5) != 0) env_storage.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = QUORVAN_CLI_PATH, command = "feishu";
    char* argv[] = {program.data(), command.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    child.out = pipe[0];
    ::fcntl(child.out, F_SETFL, O_NONBLOCK);
    return child;
  }

  quorvan::testing::TempHome home_;
  quorvan::testing::TempDir bin_;
  quorvan::testing::FakeLlmServer server_;
};

TEST_F(FeishuCommandTest, CtrlCDuringASlowAnswerExitsWithinTwoSeconds) {
  Child child = start();
  // The wait is for the line that marks a message passed to the agent. After it the loop polls up
  // to 100 times 20 ms for the model request before the signal is timed.
  ASSERT_TRUE(child.read_until("[飞书→Agent]", 30s)) << child.output;
  // The answer is now waiting on the model.
  for (int i = 0; i < 100 && server_.chat_requests().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(server_.chat_requests().empty());
  const auto begun = std::chrono::steady_clock::now();
  ::kill(child.pid, SIGINT);
  const int status = child.wait(5s);
  const auto took = std::chrono::steady_clock::now() - begun;
  // An interrupt during the answer must end with status 0 in under 2 s and print the exit line.
  EXPECT_EQ(status, 0) << child.output;
  EXPECT_LT(took, 2s);
  child.read_until("正在退出", 1s);
  EXPECT_NE(child.output.find("正在退出"), std::string::npos) << child.output;
  EXPECT_FALSE(fs::exists(bin_.path() / "sent.log"));  // the cancelled answer sends nothing
}

TEST_F(FeishuCommandTest, ASecondSignalExitsAtOnce) {
  Child child = start();
  ASSERT_TRUE(child.read_until("[飞书→Agent]", 30s)) << child.output;
  ::kill(child.pid, SIGTERM);
  ::kill(child.pid, SIGTERM);
  const int status = child.wait(5s);
  // Either the stop was already over, or the second signal ended it.
  EXPECT_TRUE(status == 0 || status == 130) << status << child.output;
}

TEST_F(FeishuCommandTest, AMalformedAppIdStopsTheStartWithItsReason) {
  // "cli_test" must be rejected before the receiver starts. The result is exit status 2, the
  // reason printed, and no waiting line.
  configure_feishu(
      {{"app_id", "cli_test"}, {"app_secret", "secret"}, {"allowed_senders", {"ou_a"}}});
  Child child = start();
  EXPECT_EQ(child.wait(20s), 2);
  child.read_until("\n", 1s);
  EXPECT_NE(child.output.find("\"cli_test\" is not a Feishu app id"), std::string::npos)
      << child.output;
  EXPECT_EQ(child.output.find("等待消息"), std::string::npos) << child.output;
}

TEST_F(FeishuCommandTest, AReceiverThatDoesNotGetReadyIsReported) {
  // A pasted id with a line break is trimmed, so the start goes on to the
  // receiver, which fails.
  configure_feishu({{"app_id", " cli_0123456789abcdef\n"},
                    {"app_secret", "secret"},
                    {"allowed_senders", {"ou_a"}}});
  // The marker file makes the fake receiver fail. The program must exit 1, pass the receiver's
  // reason through with its code, and print none of the escape sequence.
  quorvan::testing::write_file(bin_.path() / "not_ready", "");
  Child child = start();
  EXPECT_EQ(child.wait(20s), 1);
  child.read_until("code=10003", 1s);
  EXPECT_NE(child.output.find("The Feishu connection was not made: feishu: connection failed: "
                              "code=10003"),
            std::string::npos)
      << child.output;
  EXPECT_EQ(child.output.find("\x1b[2J"), std::string::npos) << child.output;
  EXPECT_EQ(child.output.find("等待消息"), std::string::npos) << child.output;
}

TEST_F(FeishuCommandTest, WithoutAllowedSendersItStartsAndShowsTheAllowCommand) {
  configure_feishu({{"app_id", "cli_0123456789abcdef"}, {"app_secret", "secret"}});
  Child child = start();
  // With no allowed senders the program still starts, and the message from ou_a draws no model
  // request. It must print a ready-to-run command that allows that sender.
  ASSERT_TRUE(child.read_until("allowed_senders '[\"ou_a\"]'", 30s)) << child.output;
  EXPECT_NE(child.output.find("quorvan config set im.feishu.allowed_senders '[\"ou_a\"]'"),
            std::string::npos);
  EXPECT_TRUE(server_.chat_requests().empty());
  ::kill(child.pid, SIGINT);
  EXPECT_EQ(child.wait(5s), 0) << child.output;

  // The line shown works as it is.
  const auto at = child.output.find("quorvan config set");
  // The command runs to the end of its line. Its leading "quorvan" is swapped for the built
  // binary's path, so running it must succeed and store the sender list in the configuration.
  std::string line = child.output.substr(at, child.output.find('\n', at) - at);
  line.replace(0, std::string("quorvan").size(), QUORVAN_CLI_PATH);
  ASSERT_EQ(std::system((line + " > /dev/null").c_str()), 0) << line;
  const ordered_json raw = config::ConfigManager(PathManager::get_config_file()).get_raw_config();
  EXPECT_EQ(raw["im"]["feishu"]["allowed_senders"], ordered_json::array({"ou_a"}));
}

}  // namespace
}  // namespace quorvan::im
