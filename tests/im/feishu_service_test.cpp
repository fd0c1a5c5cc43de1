// The Node.js scripts and the bridge against the fake Feishu service on
// 127.0.0.1 (the SDK pointed at it through the domain setting): readiness
// and the reasons when it does not come, every kind of message through the
// SDK's long connection, replies as rich text from one long-lived sender,
// and a repeated delivery answered once.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/events.hpp"
#include "im/feishu_bridge.hpp"
#include "im/feishu_scripts.hpp"
#include "im/feishu_sender.hpp"
#include "storage/database_manager.hpp"
#include "support/fake_feishu_server.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"
#include "util/resources.hpp"
#include "util/subprocess.hpp"

namespace quorvan::im {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvan::testing::FakeFeishuServer;

// A well-formed app id used by default; the readiness test replaces it with malformed ones.
constexpr const char* kAppId = "cli_0123456789abcdef";

// Both the SDK package under the assets folder and a node binary on PATH are needed; without
// either, the fixture's tests are skipped.
bool node_sdk_available() {
  return fs::exists(assets_dir() / "node" / "node_modules" / "@larksuiteoapi" / "node-sdk") &&
         run_shell("command -v node").ok();
}

class FeishuServiceTest : public ::testing::Test {
 protected:
  // The skip happens before the fake service starts, so a skipped test never starts it.
  void SetUp() override {
    if (!node_sdk_available()) GTEST_SKIP() << "node or the Feishu SDK is not installed";
    service_.start_all();
  }
  void TearDown() override { service_.stop_all(); }

  // The SDK is pointed at the fake service through FEISHU_DOMAIN. Downloads go under the temp
  // home, where the message test looks for the saved files.
  FeishuScriptEnv env(const std::string& app_id = kAppId) {
    FeishuScriptEnv e = FeishuScriptEnv::defaults({app_id, "s3cret"});
    e.scripts_dir = fs::path(QUORVAN_TEST_SOURCE_DIR) / "resources" / "builtin" / "skills" /
                    "im-platform" / "scripts";
    e.extra_env["FEISHU_DOMAIN"] = service_.origin();
    e.extra_env["FEISHU_DOWNLOAD_DIR"] = (home_.path() / "workspace" / "feishu_files").string();
    return e;
  }

  // Waits until `count` messages arrived (or 10 s passed).
  std::vector<ordered_json> wait_messages(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (got_.size() >= count) return got_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    return got_;
  }
  // Appends under `mutex_`, because the receiver calls it from its own thread.
  FeishuReceiver::MessageCallback collect() {
    return [this](const ordered_json& m) {
      std::lock_guard lock(mutex_);
      got_.push_back(m);
    };
  }

  quorvan::testing::TempHome home_;
  FakeFeishuServer service_;
  std::mutex mutex_;
  std::vector<ordered_json> got_;
};

// The scripts reach the service through the user's proxy, whichever spelling
// set it; nothing else of this process's environment goes with them.
TEST(FeishuScriptEnvironment, CarriesTheProxySettingsInBothSpellings) {
  // Four proxy settings in mixed spellings, which must all be passed on, and one private variable,
  // which must not be.
  const std::vector<std::pair<std::string, std::string>> set = {
      {"HTTPS_PROXY", "http://proxy.test:3128"},
      {"http_proxy", "http://proxy.test:3129"},
      {"no_proxy", "localhost,.internal"},
      {"ALL_PROXY", "socks5://proxy.test:1080"},
      {"QUORVAN_TEST_PRIVATE_TOKEN", "not-for-scripts"},
  };
  // Old values are saved so the process environment can be restored for the other tests.
  std::vector<std::pair<std::string, std::optional<std::string>>> before;
  for (const auto& [name, value] : set) {
    const char* old = std::getenv(name.c_str());
    before.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The environment is built while the variables are set, and they are restored before any
  // assertion, so a failed ASSERT cannot leave them set.
  const auto environment = FeishuScriptEnv::defaults({kAppId, "s3cret"}).environment();
  for (const auto& [name, old] : before) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  for (const auto& [name, value] : set) {
    if (name == "QUORVAN_TEST_PRIVATE_TOKEN") {
      EXPECT_FALSE(environment.contains(name));
    } else {
      ASSERT_TRUE(environment.contains(name)) << name;
      EXPECT_EQ(environment.at(name), value) << name;
    }
  }
  EXPECT_EQ(environment.at("FEISHU_APP_ID"), kAppId);
  // NODE_PATH is filled in so the scripts can find the SDK.
  EXPECT_FALSE(environment.at("NODE_PATH").empty());
}

TEST_F(FeishuServiceTest, TheReceiverGetsReadyOrSaysWhyNot) {
  {
    FeishuReceiver receiver(collect(), env(), 30s);
    receiver.start_in_background();
    EXPECT_EQ(receiver.wait_ready(20s), std::nullopt);
    EXPECT_TRUE(service_.wait_connected(5));
    receiver.stop();
  }
  struct Case {
    const char* name;
    std::string app_id;
    int endpoint_code;
    std::string reason;  // a part of the reason given
  };
  // The first two cases leave the service willing (code 0), so the refusal must come from the app
  // id check. The third uses a valid id that the service rejects.
  const std::vector<Case> cases = {
      // The SDK would log "invalid appId" and never call back.
      {"malformed app id", "cli_test", 0, "invalid app id \"cli_test\""},
      {"app id with a trailing blank", std::string(kAppId) + " x", 0, "invalid app id"},
      {"refused by the service", kAppId, 10003, "connection failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.set_endpoint_code(c.endpoint_code, "invalid param");
    FeishuReceiver receiver(collect(), env(c.app_id), 30s);
    receiver.start_in_background();
    const auto why = receiver.wait_ready(20s);
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
    // No reason may contain the app secret.
    EXPECT_EQ(why->find("s3cret"), std::string::npos) << *why;
    receiver.stop();
  }
}

TEST_F(FeishuServiceTest, EveryKindOfMessageComesThroughTheLongConnection) {
  // An image body that is compared byte for byte with the downloaded file.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  service_.set_resource("img_v2_1", png);
  service_.set_resource("file_v2_1", "%PDF-1.4 fake");
  FeishuReceiver receiver(collect(), env(), 30s);
  receiver.start_in_background();
  ASSERT_EQ(receiver.wait_ready(20s), std::nullopt);
  ASSERT_TRUE(service_.wait_connected(5));
  // The mention entry that names the bot by its open id.
  const ordered_json bot = {
      {{"key", "@_user_1"}, {"id", {{"open_id", FakeFeishuServer::kBotOpenId}}}, {"name", "Bot"}}};
  // Seven events: text, post, image, file (whose name has a leading "../"), audio, a group text
  // without a mention, and a group text that mentions the bot.
  const std::vector<ordered_json> events = {
      FakeFeishuServer::message_event("om_1", "ou_a", "text", {{"text", "plain"}}),
      FakeFeishuServer::message_event(
          "om_2", "ou_a", "post",
          ordered_json::parse(R"({"title": "", "content": [[{"tag": "text", "text": "rich"}]]})")),
      FakeFeishuServer::message_event("om_3", "ou_a", "image", {{"image_key", "img_v2_1"}}),
      FakeFeishuServer::message_event("om_4", "ou_a", "file",
                                      {{"file_key", "file_v2_1"}, {"file_name", "../report.pdf"}}),
      FakeFeishuServer::message_event("om_5", "ou_a", "audio", {{"file_key", "f"}}),
      FakeFeishuServer::message_event("om_6", "ou_a", "text", {{"text", "not for the bot"}},
                                      "group"),
      FakeFeishuServer::message_event("om_7", "ou_a", "text", {{"text", "@_user_1 hi bot"}},
                                      "group", bot),
  };
  for (const auto& e : events) {
    ASSERT_TRUE(service_.push_event(e));
    // The pause keeps the events in push order.
    std::this_thread::sleep_for(20ms);  // in order
  }
  // Six, because the group message that does not mention the bot is dropped.
  const auto got = wait_messages(6);
  receiver.stop();
  ASSERT_EQ(got.size(), 6u);
  std::map<std::string, ordered_json> by_id;
  for (const auto& m : got) by_id[m.value("message_id", "")] = m;
  EXPECT_EQ(by_id["om_1"]["content"], "plain");
  EXPECT_EQ(by_id["om_2"]["content"], "rich");
  EXPECT_EQ(by_id["om_2"]["kind"], "post");
  const fs::path folder = home_.path() / "workspace" / "feishu_files" / "ou_a";
  ASSERT_EQ(by_id["om_3"]["files"].size(), 1u);
  EXPECT_EQ(by_id["om_3"]["files"][0], (folder / "img_v2_1.png").string());
  EXPECT_EQ(quorvan::testing::read_file(folder / "img_v2_1.png"), png);
  // The file keeps its name, never its folders.
  ASSERT_EQ(by_id["om_4"]["files"].size(), 1u);
  EXPECT_EQ(by_id["om_4"]["files"][0], (folder / "report.pdf").string());
  EXPECT_EQ(by_id["om_5"]["kind"], "audio");
  EXPECT_EQ(by_id.count("om_6"), 0u);
  // The mention key is removed from the text, and the group message is answered in reply to its
  // own id.
  EXPECT_EQ(by_id["om_7"]["content"], "hi bot");
  EXPECT_EQ(by_id["om_7"]["reply_to"], "om_7");
}

// Every send goes through one running FeishuSender script, so it starts once and requests its
// token once.
TEST_F(FeishuServiceTest, OneSenderForAllRepliesWithItsTokenKept) {
  FeishuSender sender(env());
  const std::string markdown = "**Bold** and `code`\n\n```\nx = 1\n```";
  EXPECT_EQ(sender.send("ou_a", markdown, 20s).rfind("om_sent", 0), 0u);
  // Timed once the script runs: what a reply adds after the answer is ready.
  const int sends = 20;
  const auto begun = std::chrono::steady_clock::now();
  // The first send, which includes starting the script, is left out of the timing.
  for (int i = 0; i < sends; ++i) sender.send("ou_a", "reply " + std::to_string(i), 20s);
  const auto each = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - begun) /
                    sends;
  std::cout << "[ figure ] one reply through the running sender: " << each.count() << " us\n";
  // An id starting om_ is answered in that message's thread; an id starting oc_ is sent to the
  // chat as a chat_id.
  sender.send("om_group1", "in the thread", 20s);
  sender.send("oc_chat", "to the chat", 20s);
  const auto sent = service_.sent_messages();
  // The first send, twenty timed sends and the two above: 23.
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(sends + 3));
  EXPECT_EQ(sent[0]["msg_type"], "post");
  const ordered_json post = ordered_json::parse(sent[0]["content"].get<std::string>());
  // Markdown goes as a post with one md element carrying the text unchanged.
  EXPECT_EQ(post["zh_cn"]["content"][0][0]["tag"], "md");
  EXPECT_EQ(post["zh_cn"]["content"][0][0]["text"], markdown);
  EXPECT_EQ(sent[0]["receive_id"], "ou_a");
  EXPECT_NE(sent[sends + 1]["path"].get<std::string>().find("/messages/om_group1/reply"),
            std::string::npos);
  EXPECT_NE(sent[sends + 2]["path"].get<std::string>().find("receive_id_type=chat_id"),
            std::string::npos);

  // A table goes as a card with a Markdown element; pipes in plain prose do
  // not make a table.
  const std::string table = "Totals:\n\n| a | b |\n|---|:---:|\n| 1 | 2 |";
  sender.send("ou_a", table, 20s);
  sender.send("ou_a", "a | b | c is not a table", 20s);
  const auto more = service_.sent_messages();
  ASSERT_EQ(more.size(), sent.size() + 2);
  EXPECT_EQ(more[sent.size()]["msg_type"], "interactive");
  const ordered_json card = ordered_json::parse(more[sent.size()]["content"].get<std::string>());
  EXPECT_EQ(card["body"]["elements"][0]["tag"], "markdown");
  EXPECT_EQ(card["body"]["elements"][0]["content"], table);
  EXPECT_EQ(more[sent.size() + 1]["msg_type"], "post");

  // Twenty-six sends so far, yet still one script start and one token request.
  EXPECT_EQ(sender.starts(), 1);
  EXPECT_EQ(service_.token_requests(), 1);

  // A script that has died is started again by the next send.
  sender.stop();
  sender.send("ou_a", "after a restart", 20s);
  EXPECT_EQ(sender.starts(), 2);
}

TEST_F(FeishuServiceTest, SenderFailuresCarryTheReason) {
  FeishuScriptEnv broken = env();
  // A port where nothing listens, so every send fails.
  broken.extra_env["FEISHU_DOMAIN"] = "http://127.0.0.1:1";  // nothing listens there
  FeishuSender sender(broken);
  try {
    sender.send("ou_a", "hi", 20s);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("send failed"), std::string::npos) << e.what();
    // The error text must not contain the app secret.
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }
  // A cancelled send returns at once.
  CancelSource cancel;
  cancel.cancel();
  EXPECT_THROW(sender.send("ou_a", "hi", 20s, cancel.token()), Cancelled);
}

TEST_F(FeishuServiceTest, AnEventDeliveredTwiceIsAnsweredOnce) {
  storage::DatabaseManager db;
  db.init((home_.path() / "bridge.db").string());
  db.create_tables();
  auto sender = std::make_shared<FeishuSender>(env());
  FeishuBridgeOptions options;
  options.mapping_file = home_.path() / "feishu_sessions.json";
  options.allowed_senders = {"ou_a"};
  options.db = &db;
  // Answers at once with a bold echo, so the sent post can be checked for the exact Markdown text.
  options.run_agent = [](const std::string&, const std::string& text,
                         const agent::EventCallback& emit, const CancelToken&) {
    emit(agent::build_event("RUN_STARTED", "r", "s", {{"inputText", text}}));
    emit(agent::build_event(
        "RUN_FINISHED", "r", "s",
        {{"outputText", "**echo**: " + text}, {"reason", "final_answer_generated"}}));
  };
  options.send = [sender](const std::string& to, const std::string& text,
                          const SendLimits& limits) {
    sender->send(to, text, limits.timeout, limits.cancel);
  };
  FeishuBridge bridge(std::move(options));
  // Every received message goes straight to the bridge.
  FeishuReceiver receiver([&](const ordered_json& m) { bridge.submit(m); }, env(), 30s);
  receiver.start_in_background();
  ASSERT_EQ(receiver.wait_ready(20s), std::nullopt);
  ASSERT_TRUE(service_.wait_connected(5));
  const auto event =
      FakeFeishuServer::message_event("om_twice", "ou_a", "text", {{"text", "ping"}});
  // The same event twice, with the same message id; only one answer may come of it.
  ASSERT_TRUE(service_.push_event(event));
  ASSERT_TRUE(service_.push_event(event));
  // A stranger's message on the same connection goes nowhere.
  ASSERT_TRUE(service_.push_event(
      FakeFeishuServer::message_event("om_x", "ou_stranger", "text", {{"text", "let me in"}})));
  // Waits up to five seconds for the first reply.
  for (int i = 0; i < 500 && service_.sent_messages().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // room for a second answer, were there one
  // The receiver is stopped before the bridge, so no message arrives at a stopped bridge.
  bridge.drain();
  receiver.stop();
  bridge.stop();
  const auto sent = service_.sent_messages();
  // Exactly one reply: neither the duplicate nor the stranger's message got one.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["receive_id"], "ou_a");
  EXPECT_EQ(
      ordered_json::parse(sent[0]["content"].get<std::string>())["zh_cn"]["content"][0][0]["text"],
      "**echo**: ping");
}

}  // namespace
}  // namespace quorvan::im
