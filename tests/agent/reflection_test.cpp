/*
 * Drives reflect() against a fake model server and checks the decision, reason, hint and completed
 * step it returns, the prompt and request body it sends, how it cuts the step result, and how it
 * sizes the output limit. Each fixture test queues a canned reply on server_ and calls reflect()
 * with the fixture's client_. It then reads the sent request back by index with prompt_of() and
 * request_body(). The last test calls the error-detection and decision-parsing helpers directly,
 * with no server.
 */
#include "agent/phases/reflection.hpp"

#include <gtest/gtest.h>

#include "phase_fixture.hpp"

namespace quorvan::agent {
namespace {
namespace fake = quorvan::testing::fake;

class ReflectionTest : public quorvan::testing::PhaseTest {
 protected:
  TaskPlan plan_{"Publish the report",
                 {{1, "Write the report", "report.md"},
                  {2, "Convert to PDF", "report.pdf"},
                  {3, "Upload it", "a link"}}};
};

// Joins all four fields with "|" so one comparison checks them together, using "<null>" for an
// absent hint or step id; for example continue, done, convert and step 1 give
// "continue|done|convert|1".
std::string describe(const ReflectionResult& r) {
  return std::string(to_string(r.decision)) + "|" + r.reason + "|" +
         r.next_step_hint.value_or("<null>") + "|" +
         (r.completed_step_id ? std::to_string(*r.completed_step_id) : "<null>");
}

TEST_F(ReflectionTest, AnswersAndTheirResults) {
  struct Case {
    std::string answer;  // "<error>" for a failed model call
    bool steps_remain;
    std::string step_result;
    std::string expected;  // a fallback reason is matched up to "(" and from ")"
  };
  // The reflected step is always step 2, so every fallback reports 2 as completed. The fallback
  // picks finalize when nothing remains, replan when the step result looks like an error, and
  // continue otherwise. Extra keys, code fences and leading prose are tolerated, and "Step 3" or
  // 2.0 read as ids. A capitalised or missing decision, a null reason or a 1.5 id falls back.
  const Case cases[] = {
      {R"({"decision": "continue", "reason": "done", "next_step_hint": "convert",)"
       R"( "completed_step_id": 1, "extra": true})",
       true, "wrote report.md", "continue|done|convert|1"},
      {"```json\n{\"decision\": \"finalize\", \"completed_step_id\": \"Step 3\"}\n```", false, "ok",
       "finalize||<null>|3"},
      {R"(I think: {"decision": "replan", "reason": "r", "completed_step_id": "done"})", true, "ok",
       "replan|r|<null>|<null>"},
      {R"({"decision": "continue", "completed_step_id": 2.0, "next_step_hint": null})", true, "ok",
       "continue||<null>|2"},
      {R"({"decision": "Finalize", "reason": "x"})", true, "Error: conversion failed",
       "replan|Reflection error (...), falling back to replan|<null>|2"},
      {R"({"decision": "Finalize", "reason": "x"})", true, "converted fine",
       "continue|Reflection error (...), falling back to continue|<null>|2"},
      {R"({"decision": "Finalize", "reason": "x"})", false, "Error: x",
       "finalize|Reflection error (...), no remaining steps|<null>|2"},
      {R"({"decision": "continue", "reason": null})", true, "fine",
       "continue|Reflection error (...), falling back to continue|<null>|2"},
      {R"({"decision": "continue", "completed_step_id": 1.5})", true, "Traceback (most recent)",
       "replan|Reflection error (...), falling back to replan|<null>|2"},
      {R"({"reason": "no decision"})", true, "  \n ",
       "replan|Reflection error (...), falling back to replan|<null>|2"},
      {"", true, "", "replan|Reflection error (...), falling back to replan|<null>|2"},
      {"no json at all", true, "ERROR 42",
       "replan|Reflection error (...), falling back to replan|<null>|2"},
      {"<error>", true, "done",
       "continue|Reflection error (...), falling back to continue|<null>|2"},
      {"<error>", false, "done", "finalize|Reflection error (...), no remaining steps|<null>|2"},
  };
  for (const auto& c : cases) {
    if (c.answer == "<error>") {
      server_.enqueue(fake::error(500, "provider down"));
    } else {
      server_.enqueue(fake::text(c.answer));
    }
    std::vector<PlanStep> remaining;
    // Only step 3 remains when steps_remain is set; the empty list is what lets a fallback choose
    // finalize.
    if (c.steps_remain) remaining.push_back(plan_.steps[2]);
    std::string got = describe(reflect(plan_, plan_.steps[1], c.step_result, remaining, *client_));
    // A fallback reason varies inside its parentheses, so the expectation is split there. For
    // "replan|Reflection error (...), falling back to replan|<null>|2", head is "replan|Reflection
    // error (" and tail is "), falling back to replan|<null>|2". The size check demands at least
    // one character between them.
    const auto dots = c.expected.find("(...)");
    if (dots == std::string::npos) {
      EXPECT_EQ(got, c.expected) << c.answer;
    } else {
      const std::string head = c.expected.substr(0, dots + 1);
      const std::string tail = c.expected.substr(dots + 4);
      EXPECT_TRUE(got.starts_with(head) && got.ends_with(tail) &&
                  got.size() > head.size() + tail.size())
          << c.answer << " -> " << got;
    }
  }
}

// With step 1 current and steps 2 and 3 remaining, the prompt must list the whole plan with
// outputs, the current step with its expected output, and the remaining steps without outputs.
TEST_F(ReflectionTest, PromptTexts) {
  server_.enqueue(fake::text(R"({"decision": "continue"})"));
  reflect(plan_, plan_.steps[0], "wrote it", {plan_.steps[1], plan_.steps[2]}, *client_);
  const std::string prompt = prompt_of(0);
  EXPECT_NE(prompt.find("Goal: Publish the report\n  Step 1: Write the report -> report.md\n"
                        "  Step 2: Convert to PDF -> report.pdf\n  Step 3: Upload it -> a link"),
            std::string::npos);
  EXPECT_NE(prompt.find("Step 1: Write the report (expected: report.md)"), std::string::npos);
  EXPECT_NE(prompt.find("  Step 2: Convert to PDF\n  Step 3: Upload it"), std::string::npos);
  EXPECT_EQ(format_remaining_steps({}), "(none — all steps completed)");
  ordered_json body = request_body(0);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_FALSE(body.contains("tools"));
}

TEST_F(ReflectionTest, StepResultIsCutToTheConfiguredCharacters) {
  // 14999 ASCII characters plus one two-byte character make 15000 characters. The default cut
  // keeps the é whole and drops every y, so the limit counts characters, not bytes.
  const std::string long_result = std::string(14999, 'x') + "é" + std::string(5000, 'y');
  server_.enqueue(fake::text(R"({"decision": "continue"})"));
  reflect(plan_, plan_.steps[0], long_result, {}, *client_);
  std::string prompt = prompt_of(0);
  EXPECT_NE(prompt.find(std::string(14999, 'x') + "é"), std::string::npos);
  EXPECT_EQ(prompt.find(std::string(14999, 'x') + "éy"), std::string::npos);

  AgentConfig params;
  params.reflection_input_chars = 5;
  server_.enqueue(fake::text(R"({"decision": "continue"})"));
  reflect(plan_, plan_.steps[0], "abcdefgh", {}, *client_, &params);
  EXPECT_NE(prompt_of(1).find("abcde"), std::string::npos);
  EXPECT_EQ(prompt_of(1).find("abcdef"), std::string::npos);
}

// The output limit never exceeds what the provider accepts: the profile's
// max_tokens, the room the context window leaves, the configured limit.
TEST_F(ReflectionTest, OutputLimitIsTheSmallestOfTheLimits) {
  struct Case {
    ordered_json profile;
    std::int64_t reflection_max_tokens;
    std::int64_t at_least, at_most;
  };
  // A 1000 max_tokens caps a 30000 setting. A 200000 window lets 30000 stand. An 8000 window
  // leaves room for 6000 to 7999. A configured 300 wins when smallest, and a 600 window still
  // yields exactly 256.
  const Case cases[] = {
      {{{"max_tokens", 1000}}, 30000, 1000, 1000},
      {{{"max_tokens", 60000}, {"context_window", 200000}}, 30000, 30000, 30000},
      {{{"max_tokens", 60000}, {"context_window", 8000}}, 30000, 6000, 7999},
      {{{"max_tokens", 4000}, {"context_window", 32000}}, 300, 300, 300},
      {{{"max_tokens", 4000}, {"context_window", 600}}, 30000, 256, 256},
  };
  for (const auto& c : cases) {
    use_profile(c.profile);
    // Clearing recorded requests makes request_body(0) read this case's request rather than the
    // first case's.
    server_.clear_requests();
    server_.enqueue(fake::text(R"({"decision": "continue"})"));
    AgentConfig params;
    params.reflection_max_tokens = c.reflection_max_tokens;
    reflect(plan_, plan_.steps[0], "ok", {plan_.steps[1]}, *client_, &params);
    const std::int64_t limit = request_body(0)["max_tokens"].get<std::int64_t>();
    EXPECT_GE(limit, c.at_least) << c.profile.dump();
    EXPECT_LE(limit, c.at_most) << c.profile.dump();
  }
}

// Error detection skips leading whitespace and ignores case but looks only at the start, so "
// done: error" passes. Decisions parse case-sensitively, so "Finalize" is rejected.
TEST(ReflectionRules, LooksLikeError) {
  for (const char* text : {"", "   ", "Error: x", "error", "  ERROR 500", "Traceback (most"}) {
    EXPECT_TRUE(looks_like_error(text)) << text;
  }
  for (const char* text : {"ok", "No error", "errands done", " done: error"}) {
    EXPECT_FALSE(looks_like_error(text)) << text;
  }
  EXPECT_EQ(parse_reflection_decision("Finalize"), std::nullopt);
  EXPECT_EQ(parse_reflection_decision("replan"), ReflectionDecision::REPLAN);
}

}  // namespace
}  // namespace quorvan::agent
