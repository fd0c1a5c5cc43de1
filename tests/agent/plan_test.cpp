/*
 * Tests generate_plan, which asks the model for a goal and numbered steps and returns a TaskPlan.
 * The plan is compared through the compact dump of to_event_payload. It also tests
 * read_exact_integer, which reads step ids. Any unusable answer yields the one-step fallback plan
 * built from the request itself, so planning never fails outright.
 */
#include "agent/phases/plan.hpp"

#include <gtest/gtest.h>

#include "phase_fixture.hpp"
#include "util/clock.hpp"

namespace quorvan::agent {
namespace {
namespace fake = quorvan::testing::fake;

class PlanTest : public quorvan::testing::PhaseTest {};

// The fallback uses the request as both goal and the action of step 1, with a fixed expected
// output.
const char* const kFallback =
    R"({"goal":"Convert report.docx to PDF","steps":[{"step_id":1,)"
    R"("action":"Convert report.docx to PDF","expected_output":"Complete user request"}]})";

TEST_F(PlanTest, AnswersAndTheirPlans) {
  struct Case {
    std::string answer;  // "<error>" for a failed model call
    const char* expected;
  };
  // Accepted plans drop unknown keys such as tool and notes, and fill a missing expected_output
  // with "". Step ids "2" and 3.0 become integers, and a missing steps key gives an empty list. A
  // missing or non-string goal, null steps, a non-integer id, a missing or non-string action, a
  // null expected_output, a non-object step or invalid JSON rejects the whole answer.
  const Case cases[] = {
      {"```json\n{\"goal\": \"Make a PDF\", \"steps\": [{\"step_id\": 1, \"action\": \"Find the "
       "file\", \"expected_output\": \"path\", \"tool\": \"x\"}, {\"step_id\": \"2\", \"action\": "
       "\"Convert it\"}], \"notes\": 1}\n```",
       R"({"goal":"Make a PDF","steps":[{"step_id":1,"action":"Find the file",)"
       R"("expected_output":"path"},{"step_id":2,"action":"Convert it","expected_output":""}]})"},
      {"Here is the plan: {\"goal\": \"G\", \"steps\": [{\"step_id\": 3.0, \"action\": \"A\"}]} ok",
       R"({"goal":"G","steps":[{"step_id":3,"action":"A","expected_output":""}]})"},
      {R"({"goal": "Nothing to do", "steps": []})", R"({"goal":"Nothing to do","steps":[]})"},
      {R"({"goal": "No steps key"})", R"({"goal":"No steps key","steps":[]})"},
      {R"({"steps": [{"step_id": 1, "action": "A"}]})", kFallback},
      {R"({"goal": 5, "steps": []})", kFallback},
      {R"({"goal": "G", "steps": null})", kFallback},
      {R"({"goal": "G", "steps": [{"step_id": "Step 2", "action": "A"}]})", kFallback},
      {R"({"goal": "G", "steps": [{"step_id": 1.5, "action": "A"}]})", kFallback},
      {R"({"goal": "G", "steps": [{"step_id": true, "action": "A"}]})", kFallback},
      {R"({"goal": "G", "steps": [{"step_id": 1}]})", kFallback},
      {R"({"goal": "G", "steps": [{"step_id": 1, "action": 7}]})", kFallback},
      {R"({"goal": "G", "steps": [{"step_id": 1, "action": "A", "expected_output": null}]})",
       kFallback},
      {R"({"goal": "G", "steps": ["just text"]})", kFallback},
      {R"({"goal": "G", "steps": [],})", kFallback},
      {"I cannot plan this.", kFallback},
      {"", kFallback},
      {"<error>", kFallback},
  };
  for (const auto& c : cases) {
    if (c.answer == "<error>") {
      server_.enqueue(fake::error(500, "provider down"));
    } else {
      server_.enqueue(fake::text(c.answer));
    }
    // The second argument is the context text, and each call consumes exactly one queued reply.
    TaskPlan plan = generate_plan("Convert report.docx to PDF", "Working directory: /w", *client_);
    EXPECT_EQ(dump_compact(plan.to_event_payload()), c.expected) << c.answer;
  }
}

TEST_F(PlanTest, PromptCarriesGoalContextAndDate) {
  server_.enqueue(fake::text(R"({"goal": "G", "steps": []})"));
  generate_plan("Summarise the news", "", *client_);
  const std::string prompt = prompt_of(0);
  EXPECT_NE(prompt.find("User's goal: Summarise the news"), std::string::npos);
  // An empty context is written as a placeholder rather than left blank.
  EXPECT_NE(prompt.find("Context: (no additional context)"), std::string::npos);
  // The prompt carries the current local year. The "{goal}" check confirms no template placeholder
  // is left unfilled.
  EXPECT_NE(prompt.find("(year=" + local_time_string("%Y") + ")"), std::string::npos);
  EXPECT_EQ(prompt.find("{goal}"), std::string::npos);
  ordered_json body = request_body(0);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["messages"][0]["role"], "user");

  server_.enqueue(fake::text(R"({"goal": "G", "steps": []})"));
  generate_plan("Summarise the news", "Project type: python", *client_);
  EXPECT_NE(prompt_of(1).find("Context: Project type: python"), std::string::npos);
}

TEST(PlanStepIds, ReadExactInteger) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  // Numbers must be integral: 2.0 passes and 2.5 does not. Strings are trimmed and allow one sign
  // but only digits, so " -4 " gives -4 while "2.0" and "++1" are rejected. Bools and null are
  // rejected.
  const Case cases[] = {{"2", 2},
                        {"\"2\"", 2},
                        {"\" -4 \"", -4},
                        {"\"+7\"", 7},
                        {"2.0", 2},
                        {"2.5", std::nullopt},
                        {"\"2.0\"", std::nullopt},
                        {"\"\"", std::nullopt},
                        {"true", std::nullopt},
                        {"null", std::nullopt},
                        {"\"++1\"", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(read_exact_integer(ordered_json::parse(c.json)), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace quorvan::agent
