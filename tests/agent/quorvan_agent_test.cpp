// Whole runs through QuorvanAgent against the fake model server, a fake
// gateway and a real database.
#include "agent/quorvan_agent.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fake_gateway.hpp"
#include "phase_fixture.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"

namespace quorvan::agent {
namespace {

using quorvan::testing::fake::text;

// Scripts an intent reply, for example intent("direct") gives a text reply of
// {"mode":"direct","task":"the task"}.
ordered_json intent(const std::string& mode, const std::string& task = "the task") {
  return text(ordered_json{{"mode", mode}, {"task", task}}.dump());
}

// Consecutive TEXT_MESSAGE_CONTENT events collapse into one entry, so the assertions do not depend
// on how many chunks a reply streams in.
std::vector<std::string> types(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string type = e["type"];
    if (type == "TEXT_MESSAGE_CONTENT" && !out.empty() && out.back() == type) continue;
    out.push_back(type);
  }
  return out;
}

class QuorvanAgentTest : public quorvan::testing::PhaseTest {
 protected:
  // Each test gets its own database file under the temporary home, with tables created before any
  // run. The gateway offers the one local skill "alpha".
  void SetUp() override {
    PhaseTest::SetUp();
    db_.init((home_.path() / "agent.db").string());
    db_.create_tables();
    gateway_->local = {quorvan::testing::manifest("alpha", "local")};
  }

  std::unique_ptr<QuorvanAgent> make_agent(bool with_gateway = true) {
    QuorvanAgentOptions options;
    if (with_gateway) options.gateway = gateway_;
    // The no-op deleter lets the agent share the fixture's client without ever freeing it; the
    // fixture's unique_ptr still owns it.
    options.llm = std::shared_ptr<llm::LLMClient>(client_.get(), [](llm::LLMClient*) {});
    options.config = config_.get();
    options.db = &db_;
    options.context_hooks.config = config_.get();
    options.context_hooks.llm = client_.get();
    // An empty snapshot keeps prompts independent of the host machine.
    options.capture_environment = [] { return EnvironmentSnapshot{}; };
    return std::make_unique<QuorvanAgent>(std::move(options));
  }

  std::vector<Event> run(QuorvanAgent& agent, const std::string& session, const std::string& text,
                         std::optional<ordered_json> history = ordered_json::array()) {
    std::vector<Event> events;
    agent.reply_stream(
        session, text, [&](const Event& e) { events.push_back(e); }, {}, history);
    return events;
  }

  storage::DatabaseManager db_;
  std::shared_ptr<quorvan::testing::FakeGateway> gateway_ =
      std::make_shared<quorvan::testing::FakeGateway>();
};

TEST_F(QuorvanAgentTest, DirectRouteStreamsTheAnswer) {
  // The direct route uses two replies: the intent reply, then the streamed answer.
  server_.enqueue(intent("direct"));
  server_.enqueue(text("Hello there."));
  auto agent = make_agent();
  auto events = run(*agent, "s1", "hi");
  EXPECT_EQ(types(events),
            (std::vector<std::string>{"RUN_STARTED", "INTENT_RECOGNIZED", "STEP_STARTED",
                                      "STEP_FINISHED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                      "TEXT_MESSAGE_END", "RUN_FINISHED"}));
  EXPECT_EQ(events[0]["inputText"], "hi");
  EXPECT_EQ(events[1]["mode"], "direct");
  EXPECT_EQ(events[2]["name"], "direct_reply");
  EXPECT_EQ(events.back()["outputText"], "Hello there.");
  // contextTokens on RUN_FINISHED must be positive after a real exchange.
  EXPECT_GT(events.back()["contextTokens"].get<long long>(), 0);
  ASSERT_TRUE(agent->profile().has_value());
  EXPECT_NE(agent->context_manager(), nullptr);
  // The direct reply's system prompt carries the profile.
  EXPECT_NE(server_.chat_requests()[1].body.find("## Agent Soul"), std::string::npos);
}

TEST_F(QuorvanAgentTest, InterruptLeavesThePlanAlone) {
  // Interrupt mode also consumes two replies and finishes normally.
  server_.enqueue(intent("interrupt"));
  server_.enqueue(text("Stopped."));
  auto agent = make_agent();
  auto events = run(*agent, "s1", "stop");
  EXPECT_EQ(events[1]["mode"], "interrupt");
  EXPECT_EQ(events.back()["type"], "RUN_FINISHED");
}

TEST_F(QuorvanAgentTest, PlanRouteRunsTheLoop) {
  server_.enqueue(intent("agentic", "Write a note"));
  // Replies in order: intent, plan, a tool call executing alpha, text after the tool result, a
  // finalize decision, then the final answer.
  server_.enqueue(text(
      R"({"goal":"Write a note","steps":[{"step_id":1,"action":"write","expected_output":"note"}]})"));
  server_.enqueue(quorvan::testing::fake::tool_calls({quorvan::testing::fake::tool_call(
      "c1", "execute_skill", {{"skill_name", "alpha"}, {"request", "write"}})}));
  server_.enqueue(text("written"));
  server_.enqueue(text(R"({"decision":"finalize","reason":"done"})"));
  server_.enqueue(text("The note is written."));
  auto agent = make_agent();
  auto events = run(*agent, "s1", "please use alpha to write a note");
  const auto t = types(events);
  ASSERT_GE(t.size(), 4u);
  // Only content events collapse, and none come first, so t[2] and events[2] are the same event.
  EXPECT_EQ(t[2], "PLAN_GENERATED");
  EXPECT_EQ(events[2]["steps"][0]["action"], "write");
  EXPECT_EQ(t.back(), "RUN_FINISHED");
  EXPECT_EQ(events.back()["reason"], "final_answer_generated");
  EXPECT_EQ(gateway_->executions().size(), 1u);
  // No reply is left over, so the loop made exactly the six model calls scripted.
  EXPECT_EQ(server_.pending_replies(), 0u);
}

TEST_F(QuorvanAgentTest, FailedFinalStreamGivesExactlyOneRunError) {
  server_.enqueue(intent("direct"));
  server_.enqueue(quorvan::testing::fake::error(500, "provider down"));
  auto agent = make_agent();
  auto events = run(*agent, "s1", "hi");
  int errors = 0;
  // The bool comparison adds 1 for each RUN_ERROR.
  for (const auto& e : events) errors += e["type"] == "RUN_ERROR";
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(events.back()["type"], "RUN_ERROR");
  for (const auto& e : events) EXPECT_NE(e["type"], "RUN_FINISHED");
  // The agent stays usable.
  server_.enqueue(intent("direct"));
  server_.enqueue(text("ok now"));
  EXPECT_EQ(run(*agent, "s1", "again").back()["type"], "RUN_FINISHED");
}

TEST_F(QuorvanAgentTest, PlanModelErrorFallsBackWithoutRunError) {
  server_.enqueue(intent("agentic"));
  // A 400 on the plan call yields the fallback plan, whose single step shows in PLAN_GENERATED.
  // The loop then uses the remaining three replies.
  server_.enqueue(quorvan::testing::fake::error(400, "bad plan request"));
  server_.enqueue(text("nothing to do"));
  server_.enqueue(text(R"({"decision":"finalize","reason":"done"})"));
  server_.enqueue(text("final"));
  auto agent = make_agent();
  auto events = run(*agent, "s1", "do a thing");
  EXPECT_EQ(events.back()["type"], "RUN_FINISHED");
  EXPECT_EQ(events[2]["type"], "PLAN_GENERATED");
  EXPECT_EQ(events[2]["steps"].size(), 1u);
}

TEST_F(QuorvanAgentTest, ConsumerErrorsPropagateUnchanged) {
  server_.enqueue(intent("direct"));
  server_.enqueue(text("Hello"));
  auto agent = make_agent();
  int seen = 0;
  EXPECT_THROW(agent->reply_stream(
                   "s1", "hi",
                   [&](const Event& e) {
                     ++seen;
                     // The throw happens on the third event, after RUN_STARTED and
                     // INTENT_RECOGNIZED. seen staying 3 shows no event is delivered after it.
                     if (e["type"] == "STEP_STARTED") throw std::logic_error("pipe closed");
                   },
                   {}, ordered_json::array()),
               std::logic_error);
  EXPECT_EQ(seen, 3);
}

TEST_F(QuorvanAgentTest, WithoutAGatewayTheRunFailsBeforeAnyRecord) {
  auto agent = make_agent(false);
  int seen = 0;
  try {
    // With no gateway the failure is thrown before RUN_STARTED, so the consumer is never called.
    agent->reply_stream("s1", "hi", [&](const Event&) { ++seen; });
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Agent initialisation failed: dispatcher unavailable");
  }
  EXPECT_EQ(seen, 0);
}

TEST_F(QuorvanAgentTest, HistoryIsLoadedFromTheDatabase) {
  storage::SessionService sessions(&db_);
  // The session and turns are created through the storage services so the agent can find them by
  // id.
  const std::string id = sessions.create({.title = "t"}).id;
  storage::ConversationService conversations(&db_);
  conversations.create(
      {.session_id = id, .role = "user", .title = "", .content = "my name is Ada"});
  conversations.create(
      {.session_id = id, .role = "assistant", .title = "", .content = "Hello Ada"});
  server_.enqueue(intent("direct"));
  server_.enqueue(text("Ada"));
  auto agent = make_agent();
  run(*agent, id, "what is my name?", std::nullopt);
  // Request 1 is the direct reply call, which must include the stored turns.
  const std::string body = server_.chat_requests()[1].body;
  EXPECT_NE(body.find("my name is Ada"), std::string::npos);
  EXPECT_NE(body.find("Hello Ada"), std::string::npos);
}

TEST_F(QuorvanAgentTest, TheLeastRecentlyUsedSessionIsEvicted) {
  // The default reply answers every call, both intent and answer, across the 102 runs.
  server_.set_default_reply(intent("direct"));
  auto agent = make_agent();
  run(*agent, "s0", "hi");
  // Sessions s0 to s100 make 101 in all, with s0 refreshed at i = 50. Only s1 evicted and s2 kept
  // means the cache holds 100 sessions.
  for (int i = 1; i <= 100; ++i) {
    run(*agent, "s" + std::to_string(i), "hi");
    if (i == 50) run(*agent, "s0", "again");  // s0 used again: s1 is now the oldest
  }
  EXPECT_TRUE(agent->has_cached_session("s0"));
  EXPECT_FALSE(agent->has_cached_session("s1"));
  EXPECT_TRUE(agent->has_cached_session("s2"));
}

TEST_F(QuorvanAgentTest, RunsOfOneSessionDoNotInterleave) {
  ordered_json slow = text("first answer");
  // The 200 ms delay keeps the first run busy, so the second run, started 50 ms later, would
  // overlap it unless runs of one session wait for each other.
  slow["delay_ms"] = 200;
  server_.enqueue(intent("direct"));
  server_.enqueue(slow);
  server_.enqueue(intent("direct"));
  server_.enqueue(text("second answer"));
  auto agent = make_agent();
  std::mutex mutex;
  std::vector<std::string> log;
  auto runner = [&](const std::string& text) {
    agent->reply_stream(
        "shared", text,
        [&](const Event& e) {
          std::lock_guard lock(mutex);
          log.push_back(e["type"].get<std::string>());
        },
        {}, ordered_json::array());
  };
  std::thread first(runner, "one");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread second(runner, "two");
  first.join();
  second.join();
  ASSERT_FALSE(log.empty());
  // Each RUN_STARTED comes after the previous run's RUN_FINISHED.
  int open = 0;
  for (const auto& type : log) {
    // open must be 0 when a run starts, then is raised until its RUN_FINISHED.
    if (type == "RUN_STARTED") EXPECT_EQ(open++, 0);
    if (type == "RUN_FINISHED") --open;
  }
}

TEST(AgentProfileTest, PromptSectionLayout) {
  const std::string s = AgentProfile::build_from_context().to_prompt_section();
  // rfind at position 0 checks that the section starts with the heading, name, role and Core
  // Truths.
  EXPECT_EQ(s.rfind("## Agent Soul\nName: Quorvan\nRole: AI assistant with skill-based task "
                    "execution\n\n### Core Truths\n- Execute first",
                    0),
            0u);
  EXPECT_NE(s.find("\n\n### Tone Examples\n| Flat | Alive |\n| --- | --- |\n| I've completed"),
            std::string::npos);
  EXPECT_NE(s.find("\n\n### Boundaries\n- Never invent facts"), std::string::npos);
  // A default-constructed profile renders only the heading, name and role.
  AgentProfile bare;
  EXPECT_EQ(bare.to_prompt_section(),
            "## Agent Soul\nName: Quorvan\nRole: AI assistant with skill-based task execution");
}

TEST(LruCacheTest, EvictsTheOldest) {
  LruCache<int> cache(2);
  cache.put("a", std::make_shared<int>(1));
  cache.put("b", std::make_shared<int>(2));
  // get marks "a" as recently used, so putting "c" into the full cache evicts and returns "b".
  ASSERT_NE(cache.get("a"), nullptr);
  EXPECT_EQ(cache.put("c", std::make_shared<int>(3)), "b");
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
}

}  // namespace
}  // namespace quorvan::agent
