/*
 * Tests recognize_intent, which sends one prompt to the fake model and turns its reply into an
 * IntentResult of mode, task and intent_shifted. It also tests build_session_block, which renders
 * SessionContext state for that prompt, and read_boolean, which reads intent_shifted. Each table
 * case queues one reply and compares the result as "mode|task|shifted". An unusable reply falls
 * back to agentic mode, with the raw message as the task and no shift. An unknown or non-string
 * mode downgrades only the mode to agentic and keeps the task.
 */
#include "agent/phases/intent.hpp"

#include <gtest/gtest.h>

#include "phase_fixture.hpp"

namespace quorvan::agent {
namespace {
namespace fake = quorvan::testing::fake;

class IntentTest : public quorvan::testing::PhaseTest {
 protected:
  // The context manager is built after PhaseTest::SetUp because it needs the client and config
  // that SetUp creates. Its HistoryLoader is empty.
  void SetUp() override {
    PhaseTest::SetUp();
    context::ContextManagerHooks hooks;
    hooks.llm = client_.get();
    hooks.config = config_.get();
    context_ = std::make_unique<context::ContextManager>("sess-1", context::ContextConfig{},
                                                         nullptr, context::HistoryLoader{}, hooks);
  }

  IntentResult recognize(const std::string& message, const std::optional<ordered_json>& history,
                         const SessionContext* session) {
    return recognize_intent(message, history, *client_, *context_, session);
  }

  std::unique_ptr<context::ContextManager> context_;
};

// Flattens a result for comparison, for example direct mode, task "T" and shifted gives
// "direct|T|1".
std::string describe(const IntentResult& r) {
  return std::string(to_string(r.mode)) + "|" + r.task + "|" + (r.intent_shifted ? "1" : "0");
}

TEST_F(IntentTest, AnswersAndTheirResults) {
  const std::string message = "帮我把 report.docx 转成 PDF";
  // The fallback keeps the user's message unchanged as the task.
  const std::string fallback = "agentic|" + message + "|0";
  struct Case {
    std::string answer;  // "<error>" for a failed model call
    std::string expected;
  };
  // Mode must match a known name exactly, so "Direct", "chitchat" and 3 give agentic mode with the
  // task kept. A missing, null or non-string task, an unreadable intent_shifted such as "maybe", 2
  // or null, two objects, a trailing comma, no object, an empty answer or a model error each give
  // the whole fallback.
  const Case cases[] = {
      {R"({"mode":"direct","task":"Greeting from user","intent_shifted":false})",
       "direct|Greeting from user|0"},
      {"```json\n{\"mode\": \"agentic\", \"task\": \"Convert report.docx to PDF\"}\n```",
       "agentic|Convert report.docx to PDF|0"},
      {"Sure. {\"mode\": \"interrupt\", \"task\": \"Check the weather\", \"intent_shifted\": "
       "true} Hope that helps.",
       "interrupt|Check the weather|1"},
      {R"({"mode":"chitchat","task":"Say hi","intent_shifted":true})", "agentic|Say hi|1"},
      {R"({"mode":"Direct","task":"T"})", "agentic|T|0"},
      {R"({"mode":3,"task":"T"})", "agentic|T|0"},
      {R"({"task":"No mode given"})", "agentic|No mode given|0"},
      {R"({"mode":"direct","task":"T","intent_shifted":"false"})", "direct|T|0"},
      {R"({"mode":"direct","task":"T","intent_shifted":"YES"})", "direct|T|1"},
      {R"({"mode":"direct","task":"T","intent_shifted":"Off"})", "direct|T|0"},
      {R"({"mode":"direct","task":"T","intent_shifted":1})", "direct|T|1"},
      {R"({"mode":"direct","task":"T","intent_shifted":0})", "direct|T|0"},
      {R"({"mode":"direct","task":"T","intent_shifted":"maybe"})", fallback},
      {R"({"mode":"direct","task":"T","intent_shifted":2})", fallback},
      {R"({"mode":"direct","task":"T","intent_shifted":null})", fallback},
      {R"({"mode":"direct"})", fallback},
      {R"({"mode":"direct","task":null})", fallback},
      {R"({"mode":"direct","task":["a"]})", fallback},
      {"{\"mode\":\"direct\",\"task\":\"A\"}\n{\"mode\":\"agentic\",\"task\":\"B\"}", fallback},
      {R"({"mode":"direct","task":"T",})", fallback},
      {"I think the user wants a PDF.", fallback},
      {"", fallback},
      {"<error>", fallback},
  };
  for (const auto& c : cases) {
    if (c.answer == "<error>") {
      // The client is built with max_retries 0, so this one 500 reply is the only request made.
      server_.enqueue(fake::error(500, "provider down"));
    } else {
      server_.enqueue(fake::text(c.answer));
    }
    // Replies are consumed in queue order, one per recognize call, so each case sees only its own
    // answer.
    EXPECT_EQ(describe(recognize(message, std::nullopt, nullptr)), c.expected) << c.answer;
  }
}

TEST_F(IntentTest, PromptCarriesMessageSummaryAndSessionBlock) {
  server_.enqueue(fake::text(R"({"mode":"direct","task":"Greeting"})"));
  recognize("hello there", std::nullopt, nullptr);
  std::string prompt = prompt_of(0);
  // With no history and no session, the prompt still carries the history and session headings with
  // placeholder lines.
  EXPECT_NE(prompt.find("## User Message\nhello there\n"), std::string::npos);
  EXPECT_NE(prompt.find("## Conversation History (recent turns)\n(no prior context)\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("## Session Context\n- No active session context\n"), std::string::npos);
  ordered_json body = request_body(0);
  // One message and no tools key: intent recognition is a plain single-prompt completion without
  // tool use.
  EXPECT_EQ(body["messages"].size(), 1u);
  EXPECT_FALSE(body.contains("tools"));

  ordered_json history = ordered_json::parse(
      R"([{"role":"user","content":"write a poem"},{"role":"assistant","content":"Roses..."},)"
      R"({"role":"user","content":"now translate it"}])");
  SessionContext session("sess-1");
  session.update_goal("write a poem");
  server_.enqueue(fake::text(R"({"mode":"agentic","task":"Translate the poem"})"));
  recognize("now translate it", history, &session);
  prompt = prompt_of(1);
  // History turns are rendered as "role: content" lines in their original order.
  EXPECT_NE(prompt.find("user: write a poem\nassistant: Roses...\nuser: now translate it"),
            std::string::npos);
  EXPECT_NE(prompt.find("- Current session goal: write a poem\n- Multi-step task running: no"),
            std::string::npos);
}

TEST(IntentSessionBlock, Lines) {
  EXPECT_EQ(build_session_block(nullptr, "hi"), "- No active session context");

  SessionContext first("s");
  // The goal line is left out here, where the trimmed goal matches the message. With a different
  // message, as in the prompt test, the goal is shown.
  first.update_goal("  Build a website  ");
  EXPECT_EQ(build_session_block(&first, "Build a website"), "- Multi-step task running: no");

  SessionContext busy("s");
  // The 200-character goal is shown cut to 150 characters.
  busy.session_goal = std::string(200, 'g');
  // Five actions, of which the last three are false, true, true: the block reports 5 total and 2
  // successes.
  for (bool ok : {false, true, false, true, true}) {
    busy.add_action(context::ActionRecord{"execute_skill", "pdf", "r", ok});
  }
  busy.set_plan({"Step 1: a", "Step 2: b"});
  // One of two plan steps done means a task is still running, so the line reads YES.
  busy.mark_step_done(0);
  EXPECT_EQ(build_session_block(&busy, "next"),
            "- Current session goal: " + std::string(150, 'g') +
                "\n- Actions so far: 5 total, last 3 steps had 2 successes"
                "\n- Active task plan: 2 steps defined\n- Multi-step task running: YES");

  // With both steps done the same session reports no task running. This is checked at the end,
  // after the block for two is built.
  busy.mark_step_done(1);
  SessionContext two("s");
  two.add_action(context::ActionRecord{"search_skill", "", "r", true});
  two.add_action(context::ActionRecord{"execute_skill", "x", "r", true});
  // With only two actions the "last N steps" window shrinks to 2. No plan was set, so no plan line
  // appears.
  EXPECT_EQ(build_session_block(&two, "m"),
            "- Actions so far: 2 total, last 2 steps had 2 successes\n"
            "- Multi-step task running: no");
  EXPECT_NE(
      build_session_block(&busy, "next").find("2 steps defined\n- Multi-step task running: no"),
      std::string::npos);
}

TEST(IntentReading, Booleans) {
  struct Case {
    ordered_json value;
    std::optional<bool> expected;
  };
  // Bools, the numbers 0 and 1 (1.0 too), and the words true/yes/on/t/y/1 and false/no/off/f/n/0
  // in any letter case are read. Surrounding spaces, an empty string, other numbers, null and
  // arrays give nullopt.
  const std::vector<Case> cases = {
      {true, true},
      {false, false},
      {"TRUE", true},
      {"Yes", true},
      {"on", true},
      {"t", true},
      {"Y", true},
      {"1", true},
      {1, true},
      {1.0, true},
      {"false", false},
      {"No", false},
      {"OFF", false},
      {"f", false},
      {"n", false},
      {"0", false},
      {0, false},
      {"", std::nullopt},
      {"2", std::nullopt},
      {" true", std::nullopt},
      {"yep", std::nullopt},
      {2, std::nullopt},
      {nullptr, std::nullopt},
      {ordered_json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_boolean(c.value), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace quorvan::agent
