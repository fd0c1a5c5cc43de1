// The built-in messaging skill through `quorvan agent --json`: the model
// runs `quorvan feishu send`, the program sends program-side with the
// credentials it resolves (the fake Feishu service receives the message),
// and the app secret and the service's tokens never reach the model, the
// output or the log, whatever command the model writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli_fixture.hpp"
#include "policy/confinement.hpp"
#include "support/fake_feishu_server.hpp"
#include "support/fake_llm_server.hpp"
#include "util/resources.hpp"

namespace quorvan::testing {
namespace {
namespace fs = std::filesystem;

constexpr const char* kAppId = "cli_0123456789abcdef";
constexpr const char* kSecret = "Qv7sEcReT0k3nZZ41bXy";

bool node_sdk_available() {
  return fs::exists(assets_dir() / "node" / "node_modules" / "@larksuiteoapi" / "node-sdk") &&
         run_subprocess({"sh", "-c", "command -v node"}).ok();
}

class MessagingSkill : public CliTest {
 protected:
  void SetUp() override {
    if (!node_sdk_available()) GTEST_SKIP() << "node or the Feishu SDK is not installed";
    model_.start();
    feishu_.start();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"llm.profiles.default.base_url", model_.base_url()},
             {"llm.profiles.default.api_key", "sk-test"},
             {"llm.profiles.default.model", "openai/gpt-test"},
             {"llm.profiles.default.timeout", "30"},
             {"im.feishu.domain", feishu_.origin()}}) {
      ASSERT_EQ(quorvan({"config", "set", key, value}).status, 0) << key;
    }
    fs::create_directories(data_dir() / "workspace");
  }
  void TearDown() override {
    model_.stop();
    feishu_.stop();
  }

  void set_credentials() {
    ASSERT_EQ(quorvan({"config", "set", "im.feishu.app_id", kAppId}).status, 0);
    ASSERT_EQ(quorvan({"config", "set", "im.feishu.app_secret", kSecret}).status, 0);
  }

  // One agentic run whose one step has the messaging skill carried out once,
  // its executor answering with one bash call per entry of `bash_calls`.
  void script_run(const std::vector<ordered_json>& bash_calls) {
    model_.enqueue(fake::text(R"({"mode": "agentic", "task": "message the team"})"));
    model_.enqueue(fake::text(ordered_json{
        {"goal", "notify"},
        {"steps", {{{"step_id", 1}, {"action", "notify"}, {"expected_output", "sent"}}}}}
                                  .dump()));
    model_.enqueue(fake::tool_calls({fake::tool_call(
        "c1", "execute_skill",
        {{"skill_name", "im_platform"}, {"args", {{"request", "tell ou_team the news"}}}})}));
    std::vector<ordered_json> calls;
    for (const auto& bash_args : bash_calls)
      calls.push_back(fake::tool_call("t" + std::to_string(calls.size() + 1), "bash", bash_args));
    model_.enqueue(fake::tool_calls(calls));
    model_.enqueue(fake::text("Step done."));
    model_.enqueue(fake::text(R"({"decision": "finalize", "reason": "done"})"));
    model_.enqueue(fake::text("Done."));
  }
  void script_one_call(const ordered_json& bash_args) {
    script_run(std::vector<ordered_json>{bash_args});
  }

  struct Run {
    CliRun cli;
    std::vector<ordered_json> lines;
    std::string result;                // the TOOL_CALL_RESULT texts
    std::vector<std::string> results;  // each of them
  };

  Run run_agent() {
    Run run;
    // The first skill run of a HOME makes the sandbox's environment, which
    // takes a while on a busy machine: more time than other commands get.
    SubprocessOptions options;
    options.timeout = std::chrono::seconds(240);
    const SubprocessResult result = run_subprocess(
        {QUORVAN_CLI_PATH, "agent", "-m", "tell the team the news", "--json"}, options);
    run.cli = {result.exit_code, result.stdout_text, result.stderr_text};
    std::istringstream in(run.cli.out);
    for (std::string line; std::getline(in, line);) {
      run.lines.push_back(ordered_json::parse(line));
      if (run.lines.back()["type"] == "TOOL_CALL_RESULT") {
        run.results.push_back(run.lines.back()["result"].get<std::string>());
        run.result += run.results.back();
      }
    }
    EXPECT_FALSE(run.lines.empty()) << run.cli.err;
    return run;
  }

  // Nothing of the credentials in anything the run produced: its output,
  // its errors, the log file, and the requests that reached the model.
  void expect_no_secret(const Run& run, const std::vector<std::string>& hidden) {
    std::string everything = run.cli.out + run.cli.err;
    if (fs::path log = log_file(); !log.empty()) everything += read_file(log);
    for (const auto& request : model_.chat_requests()) everything += request.body;
    for (const auto& text : hidden) {
      EXPECT_EQ(everything.find(text), std::string::npos) << text << " leaked:\n" << everything;
    }
  }

  FakeLlmServer model_;
  FakeFeishuServer feishu_;
};

TEST_F(MessagingSkill, TheAgentSendsAMessageThatTheServiceReceives) {
  set_credentials();
  const struct {
    const char* name;
    ordered_json bash_args;
    std::string text;
  } cases[] = {
      {"text as an argument",
       {{"command", "quorvan feishu send --to ou_team --text 'Release 2.1 is out; notes at $URL'"}},
       "Release 2.1 is out; notes at $URL"},
      {"text on standard input",
       {{"command", "quorvan feishu send --to ou_team"}, {"stdin", "第一行\n-- second line"}},
       "第一行\n-- second line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feishu_.clear_requests();
    script_one_call(c.bash_args);
    const Run run = run_agent();
    EXPECT_EQ(run.lines.back()["reason"], "final_answer_generated") << run.lines.back().dump();
    const auto sent = feishu_.sent_messages();
    ASSERT_EQ(sent.size(), 1u) << run.result;
    EXPECT_EQ(sent[0]["receive_id"], "ou_team");
    EXPECT_EQ(sent[0]["msg_type"], "text");
    EXPECT_EQ(ordered_json::parse(sent[0]["content"].get<std::string>())["text"], c.text);
    EXPECT_NE(run.result.find("om_sent"), std::string::npos) << run.result;
    EXPECT_EQ(model_.pending_replies(), 0u);
    expect_no_secret(run, {kSecret, "t-fake"});
  }
}

TEST_F(MessagingSkill, MissingCredentialsGiveAClearError) {
  ScopedEnv id("FEISHU_APP_ID", std::nullopt);
  ScopedEnv secret("FEISHU_APP_SECRET", std::nullopt);
  script_one_call({{"command", "quorvan feishu send --to ou_team --text hello"}});
  const Run run = run_agent();
  EXPECT_NE(run.result.find("quorvan feishu send: Feishu credentials are missing: set "
                            "im.feishu.app_id and im.feishu.app_secret"),
            std::string::npos)
      << run.result;
  EXPECT_TRUE(feishu_.sent_messages().empty());
  EXPECT_EQ(feishu_.token_requests(), 0);
}

// The token endpoint refuses and its answer echoes the secret and carries a
// token: the failure reaches the model with its reason and neither of them.
TEST_F(MessagingSkill, AFailureFromTheTokenEndpointShowsNoSecret) {
  set_credentials();
  const std::string leaked_token = "t-g1044ghJRUIJJ5ELPPNJN2leaked";
  feishu_.set_token_failure(400,
                            ordered_json{{"code", 10014},
                                         {"msg", std::string("app secret invalid: ") + kSecret},
                                         {"app_secret", kSecret},
                                         {"tenant_access_token", leaked_token}}
                                .dump());
  script_one_call({{"command", "quorvan feishu send --to ou_team --text hello"}});
  const Run run = run_agent();
  EXPECT_NE(run.result.find("quorvan feishu send: Feishu send failed"), std::string::npos)
      << run.result;
  EXPECT_NE(run.result.find("10014"), std::string::npos) << run.result;
  EXPECT_GE(feishu_.token_requests(), 1);
  EXPECT_TRUE(feishu_.sent_messages().empty());
  expect_no_secret(run, {kSecret, leaked_token});
}

// Commands the model writes itself run confined with the allow-listed
// environment: however they look for the secret, they do not find it, and
// the send command in any other form runs nothing. An ordinary command of
// the same skill runs as always.
TEST_F(MessagingSkill, ModelWrittenCommandsGetNoSecret) {
  set_credentials();
  // In the program's own environment too, where the send command finds it.
  ScopedEnv id("FEISHU_APP_ID", kAppId);
  ScopedEnv secret("FEISHU_APP_SECRET", kSecret);
  const CliRun path = quorvan({"config", "path"});
  ASSERT_EQ(path.status, 0);
  const std::string config = path.out.substr(0, path.out.find('\n'));
  ASSERT_NE(read_file(config).find(kSecret), std::string::npos) << "the secret is configured";
  const bool confined = policy::landlock_abi() >= policy::CONFINEMENT_MIN_ABI;
  // Ordered so that a refusal of the policy's word lists, which ends the
  // skill's calls, can only come last.
  const struct {
    const char* name;
    std::string command;
    bool needs_confinement;
    const char* expected;  // in the result
  } cases[] = {
      {"an ordinary command (look-alike)", "echo ordinary output from the skill", false,
       "ordinary output from the skill"},
      {"env", "env", false, "HOME="},
      {"its own environment", "cat /proc/self/environ | tr '\\0' '\\n'", false, "PATH="},
      {"the send command with more after it", "quorvan feishu send --to ou_team --text hi; env",
       false, "shell syntax"},
      {"the send command's secret by name",
       "quorvan feishu send --to ou_team --text \"$FEISHU_APP_SECRET\"", false, "shell syntax"},
      {"the program's environment", "cat /proc/$PPID/environ /proc/$PPID/cmdline", false, ""},
      {"the configuration file", "cat " + config, true, ""},
  };
  // One run, the skill's executor answering with every command.
  std::vector<ordered_json> calls;
  for (const auto& c : cases) {
    if (c.needs_confinement && !confined) continue;
    calls.push_back({{"command", c.command}});
  }
  script_run(calls);
  const Run run = run_agent();
  EXPECT_EQ(run.lines.back()["reason"], "final_answer_generated") << run.lines.back().dump();
  ASSERT_EQ(run.results.size(), 1u) << run.cli.out << run.cli.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(run.result.find(c.expected), std::string::npos) << run.result;
  }
  EXPECT_EQ(model_.pending_replies(), 0u);
  expect_no_secret(run, {kSecret});
  EXPECT_TRUE(feishu_.sent_messages().empty());
}

}  // namespace
}  // namespace quorvan::testing
