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
#include <sstream>
#include <thread>

#include "agent/quorvan_agent.hpp"
#include "config/config_manager.hpp"
#include "im/feishu_autostart.hpp"
#include "im/feishu_bridge.hpp"
#include "im/feishu_scripts.hpp"
#include "llm/llm_client.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"
#include "support/turn_rows.hpp"
#include "test_paths.hpp"
#include "util/resources.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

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
  // Every override returns an empty result, so any skill lookup the agent makes finds nothing and
  // runs nothing, and a turn can only end in a direct reply.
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

// One captured outgoing message: the id it was addressed to (the sender's id, or a group message
// id when the bridge replies in a group) and the text of one part.
struct Sent {
  std::string to;
  std::string text;
};

// Wires a real agent and a real database in a temporary home to the fake model server;
// bridge_options hooks the bridge to that agent and records each send in sent_ instead of calling
// the Feishu API.
class FeishuBridgeTest : public ::testing::Test {
 protected:
  // The server is started first because its base_url is written into the test profile that the
  // config then loads.
  void SetUp() override {
    server_.start();
    config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
    // save_raw_config returning a value is treated as a failed save.
    ASSERT_FALSE(config_
                     ->save_raw_config(
                         fake::with_test_profile(config_->load_user_template(), server_.base_url()))
                     .has_value());
    config_->load();
    // With max_retries at 0 an error response from the fake server is not retried, so a queued 500
    // reaches the run directly.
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
    // An empty snapshot keeps the host machine's environment out of every run.
    options.capture_environment = [] { return agent::EnvironmentSnapshot{}; };
    agent_ = std::make_shared<agent::QuorvanAgent>(std::move(options));
    mapping_ = home_.path() / "feishu_sessions.json";  // beside bridge.db
  }
  void TearDown() override { server_.stop(); }

  // By default only "ou_a" may talk to the bridge; tests that need other senders pass their own
  // list, and an empty list lets nobody through.
  FeishuBridgeOptions bridge_options(std::vector<std::string> allowed = {"ou_a"}) {
    FeishuBridgeOptions o;
    o.mapping_file = mapping_;
    o.allowed_senders = std::move(allowed);
    // Forwards to the real agent, so each handled message takes requests from the fake server's
    // queue.
    o.run_agent = [this](const std::string& session, const std::string& text,
                         const agent::EventCallback& on_record, const CancelToken& cancel) {
      agent_->reply_stream(session, text, on_record, cancel);
    };
    // The lock is needed because submit/drain can deliver replies from worker threads at the same
    // time; the SendLimits argument is ignored here.
    o.send = [this](const std::string& to, const std::string& text, const SendLimits&) {
      std::lock_guard lock(sent_mutex_);
      sent_.push_back({to, text});
    };
    o.db = &db_;
    return o;
  }

  // The first model response of a turn: a routing decision in JSON that picks "direct" mode.
  static ordered_json direct(const std::string& answer) {
    return fake::text(ordered_json{{"mode", "direct"}, {"task", answer}}.dump());
  }
  // Queues the two responses one direct turn consumes, the routing decision and then the answer
  // text, so every call covers exactly one agent turn.
  void answer(const std::string& text) {
    server_.enqueue(direct("t"));
    server_.enqueue(fake::text(text));
  }
  // A completed turn stores two rows (the user's message and the assistant reply); a turn without
  // a reply leaves one.
  std::size_t stored_rows(const std::string& session) {
    return storage::ConversationService(&db_).list_by_session(session).size();
  }
  // Capped at 100 sessions, which no test here comes near, so it counts every session in the
  // database.
  std::size_t session_count() { return storage::SessionService(&db_).list_recent(100).size(); }

  TempHome home_;
  FakeLlmServer server_;
  std::unique_ptr<config::ConfigManager> config_;
  std::shared_ptr<llm::LLMClient> client_;
  storage::DatabaseManager db_;
  std::shared_ptr<agent::QuorvanAgent> agent_;
  fs::path mapping_;
  // Guards sent_ against the concurrent send callbacks; tests read sent_ only after handle_message
  // returns or drain finishes.
  std::mutex sent_mutex_;
  std::vector<Sent> sent_;
};

// The first message from a sender creates a session and records it in the mapping file; a second
// bridge over the same file and database must reuse it instead of creating another.
TEST_F(FeishuBridgeTest, NewSenderGetsASessionThatSurvivesARestart) {
  std::string session;
  {
    FeishuBridge bridge(bridge_options());
    answer("Hello Ada");
    // The surrounding blanks are trimmed before storing, as the first stored row shows ("hi
    // there").
    bridge.handle_message({{"sender_id", "ou_a"}, {"content", "  hi there  "}});
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].to, "ou_a");
    EXPECT_EQ(sent_[0].text, "Hello Ada");
    auto mapping = load_mapping(mapping_);
    ASSERT_EQ(mapping.count("ou_a"), 1u);
    session = mapping["ou_a"];
    auto stored = storage::SessionService(&db_).get(session);
    ASSERT_TRUE(stored.has_value());
    // The title is "飞书: " followed by the sender id, and meta_info marks where the session came
    // from.
    EXPECT_EQ(stored->title, "飞书: ou_a");
    EXPECT_EQ(stored->meta_info["source"], "feishu");
    auto rows = storage::ConversationService(&db_).list_by_session(session);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].content, "hi there");
    EXPECT_EQ(rows[1].role, "assistant");
    // The assistant row points back at the user row it answers through meta_info "reply_to".
    EXPECT_EQ(rows[1].meta_info["reply_to"], rows[0].id);
    // The same rows as every other front end stores for a turn.
    expect_turn_rows(rows, "hi there", "Hello Ada");
  }
  // A new bridge object reads the mapping file written by the first one, which is how a restart
  // looks to the bridge.
  FeishuBridge restarted(bridge_options());
  answer("Again");
  restarted.handle_message({{"sender_id", "ou_a"}, {"content", "second"}});
  EXPECT_EQ(load_mapping(mapping_)["ou_a"], session);
  // Two turns of two rows each; session_count staying 1 proves no second session was created.
  EXPECT_EQ(stored_rows(session), 4u);
  EXPECT_EQ(session_count(), 1u);
}

// Blank content, a missing or empty sender, a sender not on the list and a message that is not an
// object must all be dropped before anything is written, sent or asked of the model.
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
  // Not even the mapping file is created, so the mapping is only written for accepted senders.
  EXPECT_FALSE(fs::exists(mapping_));
  EXPECT_EQ(server_.chat_requests().size(), 0u);
}

// The stubbed run emits a tool call and then finishes with an empty outputText; with no text to
// deliver the bridge sends nothing, yet the user's message is still stored as one row.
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

// The routing step succeeds and the answer request gets a 500, so the run fails; the sender
// receives kFeishuApology and only the user row is stored.
TEST_F(FeishuBridgeTest, RunErrorIsAnsweredWithTheApology) {
  FeishuBridge bridge(bridge_options());
  server_.enqueue(direct("t"));
  server_.enqueue(fake::error(500, "provider down"));
  bridge.handle_message({{"sender_id", "ou_a"}, {"content", "hello"}});
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].text, kFeishuApology);
  EXPECT_EQ(stored_rows(load_mapping(mapping_)["ou_a"]), 1u);
}

// Fifty 'a's come back unchanged, while 120 'b's are cut to 50 with "..." appended; the short CJK
// text is kept as it is.
TEST_F(FeishuBridgeTest, LongMessagesGetAShortTitle) {
  EXPECT_EQ(feishu_message_title(std::string(50, 'a')), std::string(50, 'a'));
  EXPECT_EQ(feishu_message_title(std::string(120, 'b')), std::string(50, 'b') + "...");
  EXPECT_EQ(feishu_message_title("你好"), "你好");
}

// set_default_reply answers every request with the same response, so the eight concurrent runs
// cannot take each other's queued replies and the order of requests does not matter.
TEST_F(FeishuBridgeTest, EightSendersAtOnceEachInTheirOwnSession) {
  server_.set_default_reply(direct("t"));
  std::vector<std::string> senders;
  for (int i = 0; i < 8; ++i) senders.push_back("ou_" + std::to_string(i));
  FeishuBridge bridge(bridge_options(senders));
  // submit queues work and returns; drain waits until every queued message has been handled.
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
    // Each sender's session holds exactly its own turn, so no two runs wrote into the same
    // session.
    EXPECT_EQ(stored_rows(session), 2u) << sender;
  }
  EXPECT_EQ(sessions.size(), 8u);
}

// An unknown sender is not answered but the operator is shown the command to allow it; the allowed
// list comes from allowed_senders_source on each message, so a change takes effect without
// restarting the bridge.
TEST_F(FeishuBridgeTest, PairingShowsTheAllowCommandAndTheListIsReadAgain) {
  std::vector<std::string> allowed;  // empty: the bridge answers nobody
  std::mutex allowed_mutex;
  std::ostringstream out;
  auto options = bridge_options({});
  // A copy is returned under the lock because the bridge can call this from a worker thread while
  // the test thread changes the list.
  options.allowed_senders_source = [&] {
    std::lock_guard lock(allowed_mutex);
    return allowed;
  };
  options.out = &out;
  FeishuBridge bridge(std::move(options));
  // The message ids differ, so the second message is not dropped as a duplicate; the command is
  // still shown only once.
  bridge.submit({{"sender_id", "ou_new"}, {"content", "hello?"}, {"message_id", "om_1"}});
  bridge.submit({{"sender_id", "ou_new"}, {"content", "again"}, {"message_id", "om_2"}});
  bridge.drain();
  const std::string line = "quorvan config set im.feishu.allowed_senders '[\"ou_new\"]'";
  EXPECT_NE(out.str().find(line), std::string::npos) << out.str();
  // Shown once per sender.
  EXPECT_EQ(out.str().find(line), out.str().rfind(line));
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(server_.chat_requests().size(), 0u);
  EXPECT_FALSE(fs::exists(mapping_));

  // Allowed while the bridge runs: the next message is answered.
  {
    std::lock_guard lock(allowed_mutex);
    allowed = {"ou_new"};
  }
  // Queued only now, so any model request made while ou_new was unknown would have used up nothing
  // but would have shown up in chat_requests above.
  answer("welcome");
  bridge.submit({{"sender_id", "ou_new"}, {"content", "now?"}, {"message_id", "om_3"}});
  bridge.drain();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].text, "welcome");
}

// Ids that differ from "ou_a" only by case or a trailing character must be treated as strangers;
// the last id holds a single quote and shell text.
TEST_F(FeishuBridgeTest, AStrangerNeverReachesTheAgentOrTheDatabase) {
  std::ostringstream out;
  auto options = bridge_options({"ou_a"});
  options.out = &out;
  FeishuBridge bridge(std::move(options));
  // Ids that look like an allowed one but are not, and one that cannot go
  // into a command line.
  for (const char* stranger : {"OU_A", "ou_a_", "ou_b", "ou_x'; rm -rf ~"})
    bridge.handle_message({{"sender_id", stranger}, {"content", "hi"}});
  EXPECT_EQ(session_count(), 0u);
  EXPECT_EQ(server_.chat_requests().size(), 0u);
  EXPECT_TRUE(sent_.empty());
  // The allow command printed for ou_b lists the already allowed "ou_a" first, then the new id.
  EXPECT_NE(out.str().find("'[\"ou_a\",\"ou_b\"]'"), std::string::npos) << out.str();
  // The id holding shell text is never written into the operator's output.
  EXPECT_EQ(out.str().find("rm -rf"), std::string::npos) << out.str();
}

// The same message_id is submitted twice, drained, then handled again directly; only the first
// delivery runs the agent and sends "once".
TEST_F(FeishuBridgeTest, AMessageDeliveredTwiceIsAnsweredOnce) {
  FeishuBridge bridge(bridge_options());
  answer("once");
  // The second queued turn is consumed by om_next, so four rows end up stored.
  answer("second message");
  const ordered_json message = {{"sender_id", "ou_a"}, {"content", "hi"}, {"message_id", "om_dup"}};
  bridge.submit(message);
  bridge.submit(message);
  bridge.drain();
  bridge.handle_message(message);
  // A different message with the same text is a new message.
  bridge.handle_message({{"sender_id", "ou_a"}, {"content", "hi"}, {"message_id", "om_next"}});
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].text, "once");
  EXPECT_EQ(stored_rows(load_mapping(mapping_)["ou_a"]), 4u);
}

// A mapped session is reused only when its meta_info names the same sender; a mapping that points
// at ou_v's session or at a session without Feishu meta_info gets the sender a fresh session
// instead.
TEST_F(FeishuBridgeTest, AMappingToAnotherSendersSessionGetsANewSession) {
  // The victim's session, and a mapping (as an edited file would say) that
  // sends ou_a into it.
  const std::string victims =
      storage::SessionService(&db_)
          .create({.title = "飞书: ou_v",
                   .meta_info = ordered_json{{"feishu_sender_id", "ou_v"}, {"source", "feishu"}}})
          .id;
  const std::string plain = storage::SessionService(&db_).create({.title = "desktop chat"}).id;
  // ou_a's own mapped session is still reused (the look-alike that must pass).
  const std::string own =
      storage::SessionService(&db_)
          .create({.title = "飞书: ou_c",
                   .meta_info = ordered_json{{"feishu_sender_id", "ou_c"}, {"source", "feishu"}}})
          .id;
  // Written before the bridge starts so the bridge reads it as an existing mapping file.
  save_mapping(mapping_, {{"ou_a", victims}, {"ou_b", plain}, {"ou_c", own}});
  FeishuBridge bridge(bridge_options({"ou_a", "ou_b", "ou_c"}));
  for (const char* sender : {"ou_a", "ou_b", "ou_c"}) {
    answer("ok");
    bridge.handle_message({{"sender_id", sender}, {"content", "hi"}});
  }
  const auto mapping = load_mapping(mapping_);
  // Both redirected senders were given new sessions, and neither ou_v's nor the desktop session
  // gained any rows.
  EXPECT_NE(mapping.at("ou_a"), victims);
  EXPECT_NE(mapping.at("ou_b"), plain);
  // ou_c's mapping points at a session whose meta_info names ou_c, so it is kept and receives the
  // turn.
  EXPECT_EQ(mapping.at("ou_c"), own);
  EXPECT_EQ(stored_rows(victims), 0u);
  EXPECT_EQ(stored_rows(plain), 0u);
  EXPECT_EQ(stored_rows(own), 2u);
  EXPECT_EQ(stored_rows(mapping.at("ou_a")), 2u);
}

// Text from Feishu and from the model is cleaned before being shown to the operator, but stored
// and sent unchanged; the allowed list holds an id with an escape sequence so that the printed
// sender id is checked too.
TEST_F(FeishuBridgeTest, ControlSequencesNeverReachTheOperatorsTerminal) {
  std::ostringstream out;
  auto options = bridge_options({"ou_a", "ou_\x1b[2J"});
  options.out = &out;
  options.colour = true;  // the bridge's own styling stays
  FeishuBridge bridge(std::move(options));
  answer(
      "done \x1b]52;c;ZXZpbA==\x07 and \x1b[2J\xc2\x9b"
      "31m");
  bridge.handle_message(
      {{"sender_id", "ou_a"}, {"content", "clear \x1b[2J\x1b[H and copy \x1b]52;c;aGk=\x07"}});
  answer("x");
  // This sender is allowed, so its id is printed in the operator output and must be cleaned as
  // well.
  bridge.handle_message({{"sender_id", "ou_\x1b[2J"}, {"content", "hi"}});
  const std::string shown = out.str();
  EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(shown.find("\x1b]52"), std::string::npos);
  EXPECT_EQ(shown.find("\x07"), std::string::npos);
  EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);
  // The bridge's own coloured label is written with raw escape codes, because colour is on.
  EXPECT_NE(shown.find("\x1b[36m[飞书→Agent]\x1b[0m"), std::string::npos) << shown;
  // The ESC in the user's text is replaced by U+FFFD while the characters after it stay visible.
  EXPECT_NE(shown.find("clear \uFFFD[2J"), std::string::npos) << shown;
  // What is stored and sent is the text itself.
  ASSERT_EQ(sent_.size(), 2u);
  // The sent reply still carries the escape sequence the model returned.
  EXPECT_NE(sent_[0].text.find("\x1b]52"), std::string::npos);
}

// Each case says what text the agent should receive, whom the answer is addressed to, and, for
// kinds with no run, the fixed reply sent instead.
TEST_F(FeishuBridgeTest, MessageKindsReachTheAgentAsText) {
  struct Case {
    const char* name;
    ordered_json message;
    std::string request;  // what the agent receives ("" : no run)
    std::string to;       // where the answer goes
    std::string reply;    // the fixed reply without a run
  };
  const std::vector<Case> cases = {
      {"text", {{"kind", "text"}, {"content", "plain words"}}, "plain words", "ou_a", ""},
      {"post",
       {{"kind", "post"}, {"content", "Title\nrich words"}},
       "Title\nrich words",
       "ou_a",
       ""},
      {"image",
       {{"kind", "image"}, {"content", ""}, {"files", {"/ws/feishu_files/ou_a/img.png"}}},
       "Attached files (saved in the workspace):\n- /ws/feishu_files/ou_a/img.png",
       "ou_a",
       ""},
      {"file with words",
       {{"kind", "post"}, {"content", "see this"}, {"files", {"/ws/a.pdf", "/ws/b.txt"}}},
       "see this\n\nAttached files (saved in the workspace):\n- /ws/a.pdf\n- /ws/b.txt",
       "ou_a",
       ""},
      {"audio", {{"kind", "audio"}, {"content", ""}}, "", "ou_a", kFeishuAudioUnsupported},
      {"group",
       {{"kind", "text"}, {"content", "in the group"}, {"reply_to", "om_g1"}},
       "in the group",
       "om_g1",
       ""},
      // Only a message id is a reply target; anything else answers the sender.
      {"bad reply target",
       {{"kind", "text"}, {"content", "hm"}, {"reply_to", "ou_other"}},
       "hm",
       "ou_a",
       ""},
  };
  FeishuBridge bridge(bridge_options());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    const std::size_t requests = server_.chat_requests().size();
    ordered_json message = c.message;
    // Every case gets a new message_id so the duplicate check does not swallow later cases.
    message["sender_id"] = "ou_a";
    message["message_id"] = "om_case" + std::to_string(++n);
    // A turn is queued only for cases that run the agent; for the others an extra queued turn
    // would be left over for the next case.
    if (!c.request.empty()) answer("reply " + std::to_string(n));
    bridge.handle_message(message);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].to, c.to);
    // Cases without a run must send the fixed reply and make no model request.
    if (c.request.empty()) {
      EXPECT_EQ(sent_[0].text, c.reply);
      EXPECT_EQ(server_.chat_requests().size(), requests);
      continue;
    }
    EXPECT_EQ(sent_[0].text, "reply " + std::to_string(n));
    const auto rows =
        storage::ConversationService(&db_).list_by_session(load_mapping(mapping_)["ou_a"]);
    ASSERT_GE(rows.size(), 2u);
    // The second-to-last row is this case's user message: the files are listed after the content,
    // separated by a blank line when there is content, under "Attached files (saved in the
    // workspace):".
    EXPECT_EQ(rows[rows.size() - 2].content, c.request);
  }
}

// Paragraphs 0 to 9 are 315 bytes each and later ones 316, so the loop stops after 95 paragraphs
// at 30010 bytes; the reply must arrive in several parts of at most 28000 bytes, each beginning a
// paragraph.
TEST_F(FeishuBridgeTest, ALongReplyIsSentInSeveralMessages) {
  std::string reply;
  for (int i = 0; reply.size() < 30000; ++i)
    reply += "Paragraph " + std::to_string(i) + ": " + std::string(300, 'x') + "\n\n";
  FeishuBridge bridge(bridge_options());
  answer(reply);
  bridge.handle_message({{"sender_id", "ou_a"}, {"content", "write a lot"}});
  ASSERT_GE(sent_.size(), 2u);
  std::string joined;
  for (const auto& s : sent_) {
    EXPECT_LE(s.text.size(), 28000u);
    EXPECT_EQ(s.text.rfind("Paragraph ", 0), 0u) << "parts start at a paragraph";
    joined += s.text + "\n\n";
  }
  // Parts lose the blank lines they were cut at, so "\n\n" is added back between them and both
  // sides are compared through strip_whitespace.
  EXPECT_EQ(strip_whitespace(joined), strip_whitespace(reply));
}

TEST(FeishuReplySplit, CutsAtParagraphsLinesAndCodePoints) {
  // Short texts are one part.
  EXPECT_EQ(split_reply("short", 100), std::vector<std::string>{"short"});
  // An empty reply yields no parts at all, not one empty part.
  EXPECT_TRUE(split_reply("", 100).empty());
  // Paragraphs first.
  const std::string paragraphs = std::string(40, 'a') + "\n\n" + std::string(40, 'b');
  // 40 + 2 + 40 = 82 bytes exceeds 60, so the text is cut at the blank line and neither part keeps
  // the separator.
  EXPECT_EQ(split_reply(paragraphs, 60),
            (std::vector<std::string>{std::string(40, 'a'), std::string(40, 'b')}));
  // One long line of CJK text: cut between code points, never inside one.
  std::string cjk;
  // "汉" is 3 bytes in UTF-8, so the line is 300 bytes; a cut at exactly 50 bytes would fall inside
  // the 17th character, so the split has to cut earlier.
  for (int i = 0; i < 100; ++i) cjk += "汉";
  std::string rejoined;
  for (const auto& part : split_reply(cjk, 50)) {
    EXPECT_LE(part.size(), 50u);
    EXPECT_TRUE(utf8_valid(part));
    rejoined += part;
  }
  EXPECT_EQ(rejoined, cjk);
  // A code block cut in two is closed and reopened.
  std::string code = "```\n";
  for (int i = 0; i < 20; ++i) code += "line " + std::to_string(i) + "\n";
  code += "```";
  const auto parts = split_reply(code, 80);
  ASSERT_GE(parts.size(), 2u);
  for (const auto& part : parts) {
    EXPECT_LE(part.size(), 80u);
    EXPECT_EQ(part.rfind("```", 0), 0u) << part;
    EXPECT_EQ(part.substr(part.size() - 3), "```") << part;
  }
}

// feishu_credentials trims both the id and the secret; the accepted shape, judging by these cases,
// is "cli_" followed by 16 hex digits in either case, and a blank id means no credentials at all.
TEST(FeishuSettings, AppIdsAreTrimmedAndTheirShapeChecked) {
  struct Case {
    std::string app_id;
    std::string secret;
    std::string trimmed;  // "" : no credentials
    bool shaped;
  };
  const std::vector<Case> cases = {
      {"cli_0123456789abcdef", "s", "cli_0123456789abcdef", true},
      {"cli_0123456789ABCDEF ", " s\n", "cli_0123456789ABCDEF", true},  // a paste's blanks
      {"\tcli_a1b2c3d4e5f60718\r\n", "s", "cli_a1b2c3d4e5f60718", true},
      {"cli_test", "s", "cli_test", false},
      {"cli_0123456789abcdeg", "s", "cli_0123456789abcdeg", false},
      {"cli_0123456789abcdef0", "s", "cli_0123456789abcdef0", false},
      {"cli_0123456789 abcde", "s", "cli_0123456789 abcde", false},
      {"0123456789abcdef0123", "s", "0123456789abcdef0123", false},
      {"   ", "s", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_id);
    const ordered_json raw = {
        {"im", {{"feishu", {{"app_id", c.app_id}, {"app_secret", c.secret}}}}}};
    const auto credentials = feishu_credentials(raw);
    if (c.trimmed.empty()) {
      EXPECT_FALSE(credentials.has_value());
      continue;
    }
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->app_id, c.trimmed);
    EXPECT_EQ(credentials->app_secret, "s");
    // An id that is present but misshaped is still returned; feishu_app_id_problem and
    // feishu_bridge_blocker report it, and the blocker message names the "cli_" form.
    EXPECT_EQ(feishu_app_id_problem(credentials->app_id).empty(), c.shaped);
    const std::string blocker = feishu_bridge_blocker(raw, false);
    EXPECT_EQ(blocker.empty(), c.shaped) << blocker;
    if (!c.shaped) EXPECT_NE(blocker.find("cli_"), std::string::npos) << blocker;
  }
}

// The domain may be missing, a name ("Feishu", " lark " with blanks) or an http(s) URL whose
// trailing slash is dropped; anything else throws std::invalid_argument.
TEST(FeishuSettings, DomainsAndTheAllowCommand) {
  auto url = [](const ordered_json& domain) {
    ordered_json raw = {{"im", {{"feishu", ordered_json::object()}}}};
    if (!domain.is_null()) raw["im"]["feishu"]["domain"] = domain;
    return feishu_domain_url(raw);
  };
  EXPECT_EQ(url(nullptr), "https://open.feishu.cn");
  EXPECT_EQ(url("Feishu"), "https://open.feishu.cn");
  EXPECT_EQ(url(" lark "), "https://open.larksuite.com");
  EXPECT_EQ(url("http://127.0.0.1:8080/"), "http://127.0.0.1:8080");
  EXPECT_EQ(url("https://open.example.com"), "https://open.example.com");
  // An unknown name, another scheme, a URL with a space or an escape, and a host without a scheme
  // are all rejected.
  for (const char* bad : {"larks", "ftp://x", "https://a b", "https://x\x1b[2J", "open.feishu.cn"})
    EXPECT_THROW(url(bad), std::invalid_argument) << bad;

  EXPECT_EQ(feishu_allow_command({"ou_a", "ou_b"}),
            "quorvan config set im.feishu.allowed_senders '[\"ou_a\",\"ou_b\"]'");
  // A single quote inside an id is written as '\'' so the whole JSON array stays one shell
  // argument.
  EXPECT_EQ(feishu_allow_command({"o'u"}),
            "quorvan config set im.feishu.allowed_senders '[\"o'\\''u\"]'");
  // The background bridge needs allowed senders; the foreground one pairs.
  const ordered_json raw = {
      {"im", {{"feishu", {{"app_id", "cli_0123456789abcdef"}, {"app_secret", "s"}}}}}};
  // Without allowed senders the background bridge is blocked and pointed at "quorvan feishu";
  // passing false, as the foreground bridge does, leaves no blocker.
  EXPECT_NE(feishu_bridge_blocker(raw).find("quorvan feishu"), std::string::npos);
  EXPECT_EQ(feishu_bridge_blocker(raw, false), "");
}

// A missing or malformed mapping file loads as empty, and save_mapping merges into what is on disk
// rather than overwriting it.
TEST(FeishuMapping, MergesAndSurvivesBadFiles) {
  quorvan::testing::TempDir dir;
  const fs::path file = dir.path() / "feishu_sessions.json";
  EXPECT_TRUE(load_mapping(file).empty());
  quorvan::testing::write_file(file, "{not json");
  EXPECT_TRUE(load_mapping(file).empty());
  save_mapping(file, {{"a", "1"}});
  // Another writer's entry is kept by the next write.
  quorvan::testing::write_file(file, R"({"a": "1", "b": "2"})");
  // The file now holds a and b from another writer; saving c plus an empty value for a adds c,
  // removes a and keeps b, and the merged map is returned.
  auto merged = save_mapping(file, {{"c", "3"}, {"a", ""}});
  EXPECT_EQ(merged, (std::map<std::string, std::string>{{"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(load_mapping(file), merged);
  // The file is written pretty-printed with two-space indentation.
  EXPECT_NE(quorvan::testing::read_file(file).find("  \"b\": \"2\""), std::string::npos);
}

// The receiver protocol with a stand-in script in place of node.
TEST(FeishuReceiverTest, DeliversLinesAndRestartsTheScript) {
  // The script prints one valid line, one line that is not JSON and one line carrying
  // $FEISHU_APP_ID, then exits; the bad line is skipped, so the third line arrives as the second
  // message.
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
  env.credentials = {"cli_0123456789abcdef", "secret"};
  std::mutex mutex;
  std::vector<ordered_json> got;
  // Messages arrive on the receiver's own thread, hence the mutex around got.
  FeishuReceiver receiver(
      [&](const ordered_json& m) {
        std::lock_guard lock(mutex);
        got.push_back(m);
      },
      env, std::chrono::milliseconds(10));
  receiver.start_in_background();
  // Waits up to 400 × 10 ms for the receiver to start the exited script a second time.
  for (int i = 0; i < 400 && receiver.starts() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  receiver.stop();
  EXPECT_GE(receiver.starts(), 2);
  std::lock_guard lock(mutex);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0]["content"], "hello");
  // The value set in env.credentials reached the script as the FEISHU_APP_ID variable.
  EXPECT_EQ(got[1]["content"], "cli_0123456789abcdef");  // credentials come through the environment
}

TEST(FeishuReceiverTest, StopEndsALongRunningScript) {
  quorvan::testing::TempDir dir;
  const fs::path script = dir.path() / "fake_node";
  // The script leaves a background sleep beside its own, so stopping only the script's process
  // would not end everything it started.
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
  // Stopping does not count as the script ending on its own, so no restart follows.
  EXPECT_EQ(receiver.starts(), 1);
}

// The ready line, diagnostics and an end before the connection is up.
TEST(FeishuReceiverTest, ReportsReadinessOrWhyNot) {
  struct Case {
    std::string name;
    std::string script;
    // When set, the exact text wait_ready must return.
    std::optional<std::string> problem;  // nullopt: ready
    std::size_t messages;
  };
  // A ready line then a message; a diagnostic on stderr then exit; a silent exit; a ready line
  // printed only when standard input is a pipe; and a "ready": false line that never counts as
  // ready.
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
    // Returns nullopt once the ready line is seen, otherwise the reason: the script's stderr line,
    // its exit code, or a timeout naming the 300 ms.
    const auto problem = receiver.wait_ready(std::chrono::milliseconds(300));
    EXPECT_EQ(problem, c.problem);
    // Only the "ready" case expects a message; it waits up to 2 s for it before stopping.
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
  // The trap makes the shell ignore SIGTERM; its pid is written to a file so the test can check
  // afterwards that the process is gone.
  quorvan::testing::write_file(script, "#!/bin/sh\ntrap '' TERM\necho $$ > '" + pid_file.string() +
                                           "'\necho '{\"ready\": true}'\nsleep 60\n");
  ::chmod(script.c_str(), 0755);
  FeishuScriptEnv env;
  env.node = script.string();
  env.scripts_dir = dir.path();
  FeishuReceiver receiver([](const ordered_json&) {}, env);
  receiver.start_in_background();
  // Waiting for the ready line ensures the pid file is written before it is read.
  ASSERT_EQ(receiver.wait_ready(std::chrono::seconds(10)), std::nullopt);
  const int pid = std::stoi(quorvan::testing::read_file(pid_file));
  // Given 200 ms, stop must still end the script although it ignores SIGTERM.
  receiver.stop(std::chrono::milliseconds(200));
  // The script was reaped by the receiver; its id no longer names it.
  EXPECT_NE(::kill(pid, 0), 0);
}

// The sender tests need both the installed Feishu Node SDK under the assets folder and node on the
// PATH.
bool node_sdk_available() {
  return fs::exists(assets_dir() / "node" / "node_modules" / "@larksuiteoapi" / "node-sdk") &&
         run_shell("command -v node").ok();
}

// The scripts are taken from the source tree, so the tests run the checked-in versions.
fs::path scripts_dir() {
  return fs::path(QUORVAN_TEST_SOURCE_DIR) / "resources" / "builtin" / "skills" / "im-platform" /
         "scripts";
}

// What the receiver makes of each kind of message (the SDK's dispatcher hands
// the event over as recorded here).
TEST(FeishuScripts, ReceiverTurnsEachKindOfMessageIntoALine) {
  // Only node is needed here: toMessage is called directly and nothing is sent to Feishu.
  if (!run_shell("command -v node").ok()) GTEST_SKIP() << "node is not installed";
  // Builds an event like the one the SDK dispatcher hands over, with the message content as a JSON
  // string inside the message.
  auto event = [](const std::string& type, const ordered_json& content,
                  const std::string& chat_type = "p2p",
                  const ordered_json& mentions = ordered_json::array()) {
    ordered_json message = {{"message_id", "om_1"},
                            {"chat_type", chat_type},
                            {"message_type", type},
                            {"content", content.dump()}};
    if (!mentions.empty()) message["mentions"] = mentions;
    return ordered_json{
        {"sender", {{"sender_id", {{"open_id", "ou_7d8a"}}}, {"sender_type", "user"}}},
        {"message", message}};
  };
  // toMessage is told that "ou_bot" is the bot's own id, so only the first mention list addresses
  // the bot.
  const ordered_json bot_mention = {
      {{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}, {"name", "Bot"}}};
  const ordered_json other_mention = {
      {{"key", "@_user_1"}, {"id", {{"open_id", "ou_someone"}}}, {"name", "Ann"}}};
  struct Case {
    const char* name;
    ordered_json event;
    ordered_json expected;  // null: no line
  };
  const std::vector<Case> cases = {
      {"text",
       event("text", {{"text", "你好 \"quoted\""}}),
       {{"message_id", "om_1"},
        {"sender_id", "ou_7d8a"},
        {"chat_type", "p2p"},
        {"kind", "text"},
        {"content", "你好 \"quoted\""}}},
      {"post",
       event("post", ordered_json::parse(R"({"zh_cn": {"title": "Plan", "content": [
                  [{"tag": "text", "text": "step "}, {"tag": "a", "text": "one", "href": "https://x.test"}],
                  [{"tag": "text", "text": "bold", "style": ["bold"]}]]}})")),
       {{"message_id", "om_1"},
        {"sender_id", "ou_7d8a"},
        {"chat_type", "p2p"},
        {"kind", "post"},
        {"content", "Plan\nstep [one](https://x.test)\nbold"}}},
      {"image",
       event("image", {{"image_key", "img_v2_1"}}),
       {{"message_id", "om_1"},
        {"sender_id", "ou_7d8a"},
        {"chat_type", "p2p"},
        {"kind", "image"},
        {"content", ""},
        {"resources", {{{"type", "image"}, {"key", "img_v2_1"}, {"name", ""}}}}}},
      {"file",
       event("file", {{"file_key", "file_v2_1"}, {"file_name", "../../etc/passwd"}}),
       {{"message_id", "om_1"},
        {"sender_id", "ou_7d8a"},
        {"chat_type", "p2p"},
        {"kind", "file"},
        {"content", ""},
        {"resources", {{{"type", "file"}, {"key", "file_v2_1"}, {"name", "../../etc/passwd"}}}}}},
      {"audio",
       event("audio", {{"file_key", "file_a"}, {"duration", 1000}}),
       {{"message_id", "om_1"},
        {"sender_id", "ou_7d8a"},
        {"chat_type", "p2p"},
        {"kind", "audio"},
        {"content", ""}}},
      {"group with the bot mentioned",
       event("text", {{"text", "@_user_1 what now?"}}, "group", bot_mention),
       {{"message_id", "om_1"},
        {"sender_id", "ou_7d8a"},
        {"chat_type", "group"},
        {"kind", "text"},
        {"content", "what now?"},
        {"reply_to", "om_1"}}},
      {"group without a mention", event("text", {{"text", "chatting"}}, "group"), nullptr},
      {"group mentioning someone else",
       event("text", {{"text", "@_user_1 look"}}, "group", other_mention), nullptr},
      {"a mention in a direct chat",
       event("text", {{"text", "ask @_user_1"}}, "p2p", other_mention),
       {{"message_id", "om_1"},
        {"sender_id", "ou_7d8a"},
        {"chat_type", "p2p"},
        {"kind", "text"},
        {"content", "ask @Ann"}}},
  };
  // One event per line on stdin; the inline node program loads the receiver module from argv[1],
  // runs toMessage on each line and prints the result as JSON, so a dropped message prints "null",
  // which parses to the null the case expects.
  std::string input;
  for (const auto& c : cases) input += c.event.dump() + "\n";
  SubprocessOptions options;
  options.input = input;
  const auto result =
      run_subprocess({"node", "-e",
                      "const {toMessage}=require(process.argv[1]);"
                      "require('fs').readFileSync(0,'utf8').trim().split('\\n').forEach(l=>"
                      "console.log(JSON.stringify(toMessage(JSON.parse(l),'ou_bot'))));",
                      (scripts_dir() / "feishu_receiver.js").string()},
                     options);
  ASSERT_TRUE(result.ok()) << result.stderr_text;
  std::vector<std::string> lines;
  std::istringstream stream(result.stdout_text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // Every case yields exactly one output line, including the null ones.
  ASSERT_EQ(lines.size(), cases.size()) << result.stdout_text;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ordered_json::parse(lines[i]), cases[i].expected);
  }
}

// A local HTTP server plays the token and message endpoints; the sender script is pointed at it
// through FEISHU_DOMAIN, and the test checks that the credentials, the bearer token and the
// message body arrive as expected.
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
  // Binding to any free port before listening avoids clashes; the loop below waits until the
  // server accepts connections before the script runs.
  const int port = api.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { api.listen_after_bind(); });
  while (!api.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  FeishuScriptEnv env = FeishuScriptEnv::defaults({"cli_0123456789abcdef", "s3cret"});
  env.scripts_dir = scripts_dir();
  env.extra_env["FEISHU_DOMAIN"] = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_NO_THROW(send_text_message(env, "ou_user", "答复: \"done\""));
  // The server is stopped and its thread joined before the captured requests are read.
  api.stop();
  serving.join();
  EXPECT_EQ(token_request["app_id"], "cli_0123456789abcdef");
  EXPECT_EQ(token_request["app_secret"], "s3cret");
  EXPECT_EQ(authorization, "Bearer t-abc");
  // The recipient is addressed by open_id, and the message content is itself a JSON string holding
  // the text.
  EXPECT_EQ(receive_id_type, "open_id");
  EXPECT_EQ(message_request["receive_id"], "ou_user");
  EXPECT_EQ(message_request["msg_type"], "text");
  EXPECT_EQ(ordered_json::parse(message_request["content"].get<std::string>())["text"],
            "答复: \"done\"");
}

TEST(FeishuScripts, SenderFailureCarriesTheReason) {
  if (!node_sdk_available()) GTEST_SKIP() << "node or the Feishu SDK is not installed";
  // Empty credentials make the send fail; the error thrown must name FEISHU_APP_ID.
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
