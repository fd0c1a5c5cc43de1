#include "agent/emission.hpp"

#include <gtest/gtest.h>

#include "config/config_manager.hpp"
#include "context/session_context.hpp"
#include "llm/llm_client.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::agent {
namespace {
namespace fake = quorvan::testing::fake;
using quorvan::testing::FakeLlmServer;
using quorvan::testing::TempHome;

class EmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
    ASSERT_FALSE(config_
                     ->save_raw_config(
                         fake::with_test_profile(config_->load_user_template(), server_.base_url()))
                     .has_value());
    config_->load();
    client_ = std::make_unique<llm::LLMClient>(config_.get());
    db_.init("sqlite:///" + (home_.path() / "quorvan.db").string());
    db_.create_tables();
  }

  std::vector<Event> stream(const ordered_json& usage = nullptr, SessionContext* ctx = nullptr,
                            storage::SessionService* sessions = nullptr,
                            const std::string& session_id = "s1") {
    std::vector<Event> events;
    ordered_json messages = ordered_json::array({{{"role", "user"}, {"content", "hi"}}});
    stream_and_finalize(messages, *client_, nullptr, "run-1", session_id, 1, usage, ctx, sessions,
                        [&](const Event& e) { events.push_back(e); });
    return events;
  }

  static std::vector<std::string> types(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
  }

  TempHome home_;
  FakeLlmServer server_;
  std::unique_ptr<config::ConfigManager> config_;
  std::unique_ptr<llm::LLMClient> client_;
  storage::DatabaseManager db_;
};

TEST_F(EmissionTest, DirectReplyRecordOrderTextAndUsage) {
  ordered_json reply = fake::text("  Hello, streamed world!  ", fake::usage(12, 5));
  reply["chunks"] = {"  Hello", ", streamed", " world!  "};
  server_.enqueue(reply);
  std::vector<Event> events = stream();
  std::vector<std::string> expected = {
      "STEP_FINISHED",        "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_CONTENT",
      "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END",   "RUN_FINISHED"};
  ASSERT_EQ(types(events), expected);
  EXPECT_EQ(events[0]["status"], "finalize");
  EXPECT_EQ(events[0]["step"], 1);
  std::string id = events[1]["messageId"];
  EXPECT_EQ(events[1]["role"], "assistant");
  std::string joined;
  for (int i = 2; i <= 4; ++i) {
    EXPECT_EQ(events[i]["messageId"], id);
    joined += events[i]["delta"].get<std::string>();
  }
  EXPECT_EQ(joined, "  Hello, streamed world!  ");
  const Event& done = events.back();
  EXPECT_EQ(done["outputText"], "Hello, streamed world!");
  EXPECT_EQ(done["reason"], "final_answer_generated");
  EXPECT_EQ(done["usage"]["total_tokens"], 17);
  for (const auto& e : events) {
    EXPECT_EQ(e["runId"], "run-1");
    EXPECT_EQ(e["threadId"], "s1");
  }
  // No tools are offered on the final answer.
  EXPECT_FALSE(server_.chat_requests().back().json().contains("tools"));
}

TEST_F(EmissionTest, UsageSources) {
  const struct {
    const char* name;
    ordered_json reply;
    ordered_json given;
    ordered_json expected_total;
  } cases[] = {
      {"usage-only last chunk", fake::text("a", fake::usage(1, 1)), nullptr, 2},
      {"usage with the finish chunk",
       [] {
         ordered_json r = fake::text("a", fake::usage(3, 1));
         r["usage_in_final_chunk"] = true;
         return r;
       }(),
       nullptr, 4},
      {"stream without usage keeps the given one", fake::text("a"),
       ordered_json{{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 99}}, 99},
      {"nothing anywhere", fake::text("a"), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    server_.enqueue(c.reply);
    std::vector<Event> events = stream(c.given);
    const Event& done = events.back();
    ASSERT_TRUE(done.contains("usage")) << c.name;
    if (c.expected_total.is_null()) {
      EXPECT_TRUE(done["usage"].is_null()) << c.name;
    } else {
      EXPECT_EQ(done["usage"]["total_tokens"], c.expected_total) << c.name;
    }
  }
}

TEST_F(EmissionTest, EmptyStreamFinishesWithEmptyTextAndPersistsNothing) {
  server_.enqueue(fake::text(""));
  int calls = 0;
  PersistenceSink sink(PersistenceSink::TextCallback([&](const std::string&) { ++calls; }));
  std::vector<Event> events = stream();
  for (const auto& e : events) sink.handle(e);
  std::vector<std::string> expected = {"STEP_FINISHED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_END",
                                       "RUN_FINISHED"};
  EXPECT_EQ(types(events), expected);
  EXPECT_EQ(events.back()["outputText"], "");
  EXPECT_EQ(calls, 0);
}

TEST_F(EmissionTest, EndToEndIntoTheDatabaseAsJsonLines) {
  storage::SessionService sessions(&db_);
  storage::ConversationService conversations(&db_);
  std::string session_id = sessions.create({.title = "Chat"}).id;
  SessionContext ctx(session_id);
  ctx.update_goal("Say hello");

  AGUIEventPipeline pipeline;
  auto sink = std::make_shared<PersistenceSink>(
      PersistenceSink::TextUsageCallback([&](const std::string& text, const ordered_json& usage) {
        conversations.create({.session_id = session_id,
                              .role = "assistant",
                              .title = text.substr(0, 20),
                              .content = text,
                              .meta_info = ordered_json{{"usage", usage}},
                              .tokens = usage.is_null() ? 0 : usage["total_tokens"].get<int>()});
      }));
  pipeline.add_sink(sink);
  std::vector<std::string> lines;
  server_.enqueue(fake::text("Hello there", fake::usage(7, 2)));
  ordered_json messages = ordered_json::array({{{"role", "user"}, {"content", "hi"}}});
  stream_and_finalize(messages, *client_, nullptr, "run-9", session_id, 1, nullptr, &ctx, &sessions,
                      [&](const Event& e) {
                        Event with_tokens = inject_context_tokens(e, 321);
                        pipeline.emit(with_tokens);
                        lines.push_back(dump_compact(with_tokens));
                      });

  auto stored = conversations.list_last_by_session(session_id, 10);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].role, "assistant");
  EXPECT_EQ(stored[0].content, "Hello there");
  EXPECT_EQ(sessions.get(session_id)->description, ctx.to_summary());

  const std::string& last = lines.back();
  std::string prefix =
      R"({"type":"RUN_FINISHED","runId":"run-9","threadId":")" + session_id + R"(","timestamp":")";
  EXPECT_EQ(last.rfind(prefix, 0), 0u) << last;
  std::string tail =
      R"(","outputText":"Hello there","reason":"final_answer_generated",)"
      R"("usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9},"contextTokens":321})";
  ASSERT_GE(last.size(), tail.size());
  EXPECT_EQ(last.substr(last.size() - tail.size()), tail) << last;
  for (const auto& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST_F(EmissionTest, CancelStopsBetweenRecordsWithoutAnError) {
  ordered_json reply = fake::text("one two three four five six seven");
  reply["chunk_delay_ms"] = 20;
  server_.enqueue(reply);
  CancelSource source;
  std::vector<Event> events;
  ordered_json messages = ordered_json::array({{{"role", "user"}, {"content", "hi"}}});
  EXPECT_THROW(stream_and_finalize(
                   messages, *client_, nullptr, "r", "s", 1, nullptr, nullptr, nullptr,
                   [&](const Event& e) {
                     events.push_back(e);
                     if (e["type"] == "TEXT_MESSAGE_CONTENT") source.cancel();
                   },
                   source.token()),
               Cancelled);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "TEXT_MESSAGE_CONTENT");
  for (const auto& e : events) {
    EXPECT_NE(e["type"], "RUN_FINISHED");
    EXPECT_NE(e["type"], "RUN_ERROR");
  }
}

TEST(EmitFinalize, UsageKeyPresenceAndTextMessage) {
  std::vector<Event> events;
  auto collect = [&](const Event& e) { events.push_back(e); };
  emit_finalize("r", "s", 4, std::nullopt, AgentFinishReason::ERROR_POLICY_ABORT, "stopped",
                nullptr, nullptr, collect);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "STEP_FINISHED");
  EXPECT_EQ(events[0]["step"], 4);
  EXPECT_FALSE(events[1].contains("usage"));
  EXPECT_EQ(events[1]["reason"], "execute_skill_abort");
  EXPECT_EQ(events[1]["outputText"], "stopped");

  events.clear();
  emit_finalize("r", "s", 1, ordered_json(nullptr), AgentFinishReason::EXEC_FAILURES_EXCEEDED, "x",
                nullptr, nullptr, collect);
  ASSERT_TRUE(events[1].contains("usage"));
  EXPECT_TRUE(events[1]["usage"].is_null());

  events.clear();
  emit_text_message("r", "s", "whole {text}", collect);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["delta"], "whole {text}");
  EXPECT_EQ(events[0]["messageId"], events[2]["messageId"]);
}

}  // namespace
}  // namespace quorvan::agent
