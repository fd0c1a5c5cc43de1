// The Feishu bridge end to end (a stand-in receiver script, the real agent
// against the fake model server, a real database), the mapping file, and
// the Node.js scripts against a local fake of the Feishu HTTP API.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/quorvan_agent.hpp"
#include "config/config_manager.hpp"
#include "im/feishu_bridge.hpp"
#include "im/feishu_scripts.hpp"
#include "llm/llm_client.hpp"
#include "storage/conversation_manager.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_manager.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"
#include "support/turn_rows.hpp"
#include "test_paths.hpp"
#include "util/resources.hpp"
#include "util/subprocess.hpp"

namespace quorvan::im {
namespace {
using quorvan::testing::expect_turn_rows;

namespace fs = std::filesystem;
using quorvan::testing::FakeLlmServer;
using quorvan::testing::TempHome;
namespace fake = quorvan::testing::fake;

// A gateway with no skills: the bridge tests only need direct replies.
class NoSkills : public skill::SkillGateway {
 public:
  std::vector<skill::SkillManifest> discover() override { return {}; }
  std::vector<skill::SkillManifest> search(const std::string&, int, bool,
                                           const CancelToken&) override {
    return {};
  }
  skill::SkillExecutionResponse execute(const std::string&, const ordered_json&,
                                        const std::optional<skill::SkillExecOptions>&,
                                        const CancelToken&) override {
    return {};
  }
};

struct Sent {
  std::string to;
  std::string text;
};

class FeishuBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
    ASSERT_FALSE(config_
                     ->save_raw_config(
                         fake::with_test_profile(config_->load_user_template(), server_.base_url()))
                     .has_value());
    config_->load();
    client_ = std::make_shared<llm::LLMClient>(config_.get(), llm::RetryConfig{.max_retries = 0});
    db_.init((home_.path() / "bridge.db").string());
    db_.create_tables();
    agent::QuorvanAgentOptions options;
    options.gateway = std::make_shared<NoSkills>();
    options.llm = client_;
    options.config = config_.get();
    options.db = &db_;
    options.context_hooks.config = config_.get();
    options.context_hooks.llm = client_.get();
    options.capture_environment = [] { return agent::EnvironmentSnapshot{}; };
    agent_ = std::make_shared<agent::QuorvanAgent>(std::move(options));
    mapping_ = home_.path() / "workspace" / "feishu_sessions.json";
  }
  void TearDown() override { server_.stop(); }

  FeishuBridgeOptions bridge_options(std::vector<std::string> allowed = {"ou_a"}) {
    FeishuBridgeOptions o;
    o.mapping_file = mapping_;
    o.allowed_senders = std::move(allowed);
    o.run_agent = [this](const std::string& session, const std::string& text,
                         const agent::EventCallback& on_record, const CancelToken& cancel) {
      agent_->reply_stream(session, text, on_record, cancel);
    };
    o.send = [this](const std::string& to, const std::string& text, const SendLimits&) {
      std::lock_guard lock(sent_mutex_);
      sent_.push_back({to, text});
    };
    o.db = &db_;
    return o;
  }

  static ordered_json direct(const std::string& answer) {
    return fake::text(ordered_json{{"mode", "direct"}, {"task", answer}}.dump());
  }
  void answer(const std::string& text) {
    server_.enqueue(direct("t"));
    server_.enqueue(fake::text(text));
  }
  std::size_t stored_rows(const std::string& session) {
    return storage::ConversationManager(&db_).list_session_conversations(session).size();
  }
  std::size_t session_count() { return storage::SessionManager(&db_).list_sessions(100).size(); }

  TempHome home_;
  FakeLlmServer server_;
  std::unique_ptr<config::ConfigManager> config_;
  std::shared_ptr<llm::LLMClient> client_;
  storage::DatabaseManager db_;
  std::shared_ptr<agent::QuorvanAgent> agent_;
  fs::path mapping_;
  std::mutex sent_mutex_;
  std::vector<Sent> sent_;
};

TEST_F(FeishuBridgeTest, NewSenderGetsASessionThatSurvivesARestart) {
  std::string session;
  {
    FeishuBridge bridge(bridge_options());
    answer("Hello Ada");
    bridge.handle_message({{"sender_id", "ou_a"}, {"content", "  hi there  "}});
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].to, "ou_a");
    EXPECT_EQ(sent_[0].text, "Hello Ada");
    auto mapping = load_mapping(mapping_);
    ASSERT_EQ(mapping.count("ou_a"), 1u);
    session = mapping["ou_a"];
    auto stored = storage::SessionManager(&db_).get_session(session);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["title"], "飞书: ou_a");
    EXPECT_EQ((*stored)["metadata"]["source"], "feishu");
    auto rows = storage::ConversationManager(&db_).list_session_conversations(session);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].content, "hi there");
    EXPECT_EQ(rows[1].role, "assistant");
    EXPECT_EQ(rows[1].meta_info["reply_to"], rows[0].id);
    // The same rows as every other front end stores for a turn.
    expect_turn_rows(rows, "hi there", "Hello Ada");
  }
  FeishuBridge restarted(bridge_options());
  answer("Again");
  restarted.handle_message({{"sender_id", "ou_a"}, {"content", "second"}});
  EXPECT_EQ(load_mapping(mapping_)["ou_a"], session);
  EXPECT_EQ(stored_rows(session), 4u);
  EXPECT_EQ(session_count(), 1u);
}

TEST_F(FeishuBridgeTest, IgnoredMessagesWriteNothing) {
  FeishuBridge bridge(bridge_options());
  const std::vector<ordered_json> ignored = {
      {{"sender_id", "ou_a"}, {"content", "   "}},
      {{"content", "no sender"}},
      {{"sender_id", ""}, {"content", "empty sender"}},
      {{"sender_id", "ou_stranger"}, {"content", "let me in"}},
      ordered_json::array(),
  };
  for (const auto& message : ignored) bridge.handle_message(message);
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(fs::exists(mapping_));
  EXPECT_EQ(server_.chat_requests().size(), 0u);
}

TEST_F(FeishuBridgeTest, ToolActivityOnlySendsNothing) {
  auto options = bridge_options();
  options.run_agent = [](const std::string&, const std::string&, const agent::EventCallback& emit,
                         const CancelToken&) {
    emit(agent::build_event("RUN_STARTED", "r", "s", {{"inputText", "x"}}));
    emit(agent::build_event("TOOL_CALL_START", "r", "s",
                            {{"step", 1},
                             {"toolCallId", "c"},
                             {"toolName", "pdf"},
                             {"arguments", {{"request", "x"}}}}));
    emit(agent::build_event("RUN_FINISHED", "r", "s",
                            {{"outputText", ""}, {"reason", "final_answer_generated"}}));
  };
  FeishuBridge bridge(std::move(options));
  bridge.handle_message({{"sender_id", "ou_a"}, {"content", "make a pdf"}});
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(stored_rows(load_mapping(mapping_)["ou_a"]), 1u);
}

TEST_F(FeishuBridgeTest, RunErrorIsAnsweredWithTheApology) {
  FeishuBridge bridge(bridge_options());
  server_.enqueue(direct("t"));
  server_.enqueue(fake::error(500, "provider down"));
  bridge.handle_message({{"sender_id", "ou_a"}, {"content", "hello"}});
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].text, kFeishuApology);
  EXPECT_EQ(stored_rows(load_mapping(mapping_)["ou_a"]), 1u);
}

TEST_F(FeishuBridgeTest, LongMessagesGetAShortTitle) {
  EXPECT_EQ(feishu_message_title(std::string(50, 'a')), std::string(50, 'a'));
  EXPECT_EQ(feishu_message_title(std::string(120, 'b')), std::string(50, 'b') + "...");
  EXPECT_EQ(feishu_message_title("你好"), "你好");
}

TEST_F(FeishuBridgeTest, EightSendersAtOnceEachInTheirOwnSession) {
  server_.set_default_reply(direct("t"));
  std::vector<std::string> senders;
  for (int i = 0; i < 8; ++i) senders.push_back("ou_" + std::to_string(i));
  FeishuBridge bridge(bridge_options(senders));
  for (const auto& s : senders) bridge.submit({{"sender_id", s}, {"content", "hi from " + s}});
  bridge.drain();
  ASSERT_EQ(sent_.size(), 8u);
  std::set<std::string> answered;
  for (const auto& s : sent_) answered.insert(s.to);
  EXPECT_EQ(answered.size(), 8u);
  const auto mapping = load_mapping(mapping_);
  ASSERT_EQ(mapping.size(), 8u);
  std::set<std::string> sessions;
  for (const auto& [sender, session] : mapping) {
    sessions.insert(session);
    EXPECT_EQ(stored_rows(session), 2u) << sender;
  }
  EXPECT_EQ(sessions.size(), 8u);
}

TEST(FeishuMapping, MergesAndSurvivesBadFiles) {
  quorvan::testing::TempDir dir;
  const fs::path file = dir.path() / "feishu_sessions.json";
  EXPECT_TRUE(load_mapping(file).empty());
  quorvan::testing::write_file(file, "{not json");
  EXPECT_TRUE(load_mapping(file).empty());
  save_mapping(file, {{"a", "1"}});
  // Another writer's entry is kept by the next write.
  quorvan::testing::write_file(file, R"({"a": "1", "b": "2"})");
  auto merged = save_mapping(file, {{"c", "3"}, {"a", ""}});
  EXPECT_EQ(merged, (std::map<std::string, std::string>{{"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(load_mapping(file), merged);
  EXPECT_NE(quorvan::testing::read_file(file).find("  \"b\": \"2\""), std::string::npos);
}

// The receiver protocol with a stand-in script in place of node.
TEST(FeishuReceiverTest, DeliversLinesAndRestartsTheScript) {
  quorvan::testing::TempDir dir;
  const fs::path script = dir.path() / "fake_node";
  quorvan::testing::write_file(script,
                               "#!/bin/sh\n"
                               "echo '{\"sender_id\": \"ou_a\", \"content\": \"hello\"}'\n"
                               "echo 'not json'\n"
                               "echo \"{\\\"sender_id\\\": \\\"id\\\", \\\"content\\\": "
                               "\\\"$FEISHU_APP_ID\\\"}\"\n");
  ::chmod(script.c_str(), 0755);
  FeishuScriptEnv env;
  env.node = script.string();
  env.scripts_dir = dir.path();
  env.credentials = {"cli_app", "secret"};
  std::mutex mutex;
  std::vector<ordered_json> got;
  FeishuReceiver receiver(
      [&](const ordered_json& m) {
        std::lock_guard lock(mutex);
        got.push_back(m);
      },
      env, std::chrono::milliseconds(10));
  receiver.start_in_background();
  for (int i = 0; i < 400 && receiver.starts() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  receiver.stop();
  EXPECT_GE(receiver.starts(), 2);
  std::lock_guard lock(mutex);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0]["content"], "hello");
  EXPECT_EQ(got[1]["content"], "cli_app");  // credentials come through the environment
}

TEST(FeishuReceiverTest, StopEndsALongRunningScript) {
  quorvan::testing::TempDir dir;
  const fs::path script = dir.path() / "fake_node";
  quorvan::testing::write_file(script, "#!/bin/sh\nsleep 60 &\nsleep 60\n");
  ::chmod(script.c_str(), 0755);
  FeishuScriptEnv env;
  env.node = script.string();
  env.scripts_dir = dir.path();
  FeishuReceiver receiver([](const ordered_json&) {}, env);
  receiver.start_in_background();
  for (int i = 0; i < 200 && receiver.starts() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  receiver.stop();  // returns only once the whole group is gone and the thread joined
  EXPECT_EQ(receiver.starts(), 1);
}

// The ready line, diagnostics and an end before the connection is up.
TEST(FeishuReceiverTest, ReportsReadinessOrWhyNot) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> problem;  // nullopt: ready
    std::size_t messages;
  };
  const std::vector<Case> cases = {
      {"ready",
       "echo '{\"ready\": true}'\necho '{\"sender_id\": \"ou_a\", \"content\": \"x\"}'\n"
       "exec sleep 60\n",
       std::nullopt, 1},
      {"diagnostic then exit", "echo 'feishu: connection failed: bad secret' >&2\nexit 2\n",
       "feishu: connection failed: bad secret", 0},
      {"silent exit", "exit 4\n", "the receiver exited with code 4", 0},
      // Standard input is a pipe held by the program.
      {"input is a pipe", "[ -p /dev/stdin ] && echo '{\"ready\": true}'\nexec sleep 60\n",
       std::nullopt, 0},
      {"no ready line", "echo '{\"ready\": false}'\nexec sleep 60\n",
       "no ready signal from the Feishu receiver within 300 ms", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvan::testing::TempDir dir;
    const fs::path script = dir.path() / "fake_node";
    quorvan::testing::write_file(script, "#!/bin/sh\n" + c.script);
    ::chmod(script.c_str(), 0755);
    FeishuScriptEnv env;
    env.node = script.string();
    env.scripts_dir = dir.path();
    std::mutex mutex;
    std::vector<ordered_json> got;
    FeishuReceiver receiver(
        [&](const ordered_json& m) {
          std::lock_guard lock(mutex);
          got.push_back(m);
        },
        env, std::chrono::seconds(30));
    receiver.start_in_background();
    const auto problem = receiver.wait_ready(std::chrono::milliseconds(300));
    EXPECT_EQ(problem, c.problem);
    if (c.messages > 0) {
      for (int i = 0; i < 200; ++i) {
        std::lock_guard lock(mutex);
        if (got.size() >= c.messages) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    receiver.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(got.size(), c.messages);  // the ready line is not a message
  }
}

TEST(FeishuReceiverTest, StopKillsAScriptThatIgnoresSigterm) {
  quorvan::testing::TempDir dir;
  const fs::path script = dir.path() / "fake_node";
  const fs::path pid_file = dir.path() / "pid";
  quorvan::testing::write_file(script, "#!/bin/sh\ntrap '' TERM\necho $$ > '" + pid_file.string() +
                                           "'\necho '{\"ready\": true}'\nsleep 60\n");
  ::chmod(script.c_str(), 0755);
  FeishuScriptEnv env;
  env.node = script.string();
  env.scripts_dir = dir.path();
  FeishuReceiver receiver([](const ordered_json&) {}, env);
  receiver.start_in_background();
  ASSERT_EQ(receiver.wait_ready(std::chrono::seconds(10)), std::nullopt);
  const int pid = std::stoi(quorvan::testing::read_file(pid_file));
  receiver.stop(std::chrono::milliseconds(200));
  // The script was reaped by the receiver; its id no longer names it.
  EXPECT_NE(::kill(pid, 0), 0);
}

bool node_sdk_available() {
  return fs::exists(assets_dir() / "node" / "node_modules" / "@larksuiteoapi" / "node-sdk") &&
         run_shell("command -v node").ok();
}

fs::path scripts_dir() {
  return fs::path(QUORVAN_TEST_SOURCE_DIR) / "resources" / "builtin" / "skills" / "im-platform" /
         "scripts";
}

TEST(FeishuScripts, ReceiverTurnsARecordedEventIntoALine) {
  if (!run_shell("command -v node").ok()) GTEST_SKIP() << "node is not installed";
  // An im.message.receive_v1 event as the SDK's dispatcher hands it over.
  const std::string event = R"({
    "schema": "2.0", "event_type": "im.message.receive_v1",
    "sender": {"sender_id": {"open_id": "ou_7d8a", "union_id": "on_1", "user_id": "u1"},
               "sender_type": "user", "tenant_key": "t"},
    "message": {"message_id": "om_1", "chat_type": "p2p", "message_type": "text",
                "content": "{\"text\":\"你好 \\\"quoted\\\"\"}", "create_time": "1700000000000"}})";
  const std::string image = R"({"sender": {"sender_id": {"open_id": "ou_1"}, "sender_type": "user"},
    "message": {"message_type": "image", "content": "{}"}})";
  SubprocessOptions options;
  options.input =
      ordered_json::parse(event).dump() + "\n" + ordered_json::parse(image).dump() + "\n";
  const auto result =
      run_subprocess({"node", "-e",
                      "const {toLine}=require(process.argv[1]);"
                      "require('fs').readFileSync(0,'utf8').trim().split('\\n').forEach(l=>"
                      "console.log(String(toLine(JSON.parse(l)))));",
                      (scripts_dir() / "feishu_receiver.js").string()},
                     options);
  ASSERT_TRUE(result.ok()) << result.stderr_text;
  EXPECT_EQ(result.stdout_text,
            "{\"sender_id\":\"ou_7d8a\",\"content\":\"你好 \\\"quoted\\\"\"}\nnull\n");
}

TEST(FeishuScripts, SenderSpeaksTheFeishuApi) {
  if (!node_sdk_available()) GTEST_SKIP() << "node or the Feishu SDK is not installed";
  httplib::Server api;
  std::mutex mutex;
  ordered_json token_request, message_request;
  std::string authorization, receive_id_type;
  api.Post("/open-apis/auth/v3/tenant_access_token/internal",
           [&](const httplib::Request& req, httplib::Response& res) {
             std::lock_guard lock(mutex);
             token_request = ordered_json::parse(req.body);
             res.set_content(R"({"code":0,"msg":"ok","tenant_access_token":"t-abc","expire":7200})",
                             "application/json");
           });
  api.Post("/open-apis/im/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    message_request = ordered_json::parse(req.body);
    authorization = req.get_header_value("Authorization");
    receive_id_type = req.get_param_value("receive_id_type");
    res.set_content(R"({"code":0,"msg":"success","data":{"message_id":"om_42"}})",
                    "application/json");
  });
  const int port = api.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { api.listen_after_bind(); });
  while (!api.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  FeishuScriptEnv env = FeishuScriptEnv::defaults({"cli_app", "s3cret"});
  env.scripts_dir = scripts_dir();
  env.extra_env["FEISHU_DOMAIN"] = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_NO_THROW(send_text_message(env, "ou_user", "答复: \"done\""));
  api.stop();
  serving.join();
  EXPECT_EQ(token_request["app_id"], "cli_app");
  EXPECT_EQ(token_request["app_secret"], "s3cret");
  EXPECT_EQ(authorization, "Bearer t-abc");
  EXPECT_EQ(receive_id_type, "open_id");
  EXPECT_EQ(message_request["receive_id"], "ou_user");
  EXPECT_EQ(message_request["msg_type"], "text");
  EXPECT_EQ(ordered_json::parse(message_request["content"].get<std::string>())["text"],
            "答复: \"done\"");
}

TEST(FeishuScripts, SenderFailureCarriesTheReason) {
  if (!node_sdk_available()) GTEST_SKIP() << "node or the Feishu SDK is not installed";
  FeishuScriptEnv env = FeishuScriptEnv::defaults({"", ""});
  env.scripts_dir = scripts_dir();
  try {
    send_text_message(env, "ou_user", "hi");
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("FEISHU_APP_ID"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quorvan::im
