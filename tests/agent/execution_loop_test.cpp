// Scripted plan runs against the fake model server and a scripted gateway,
// each checked against its full record sequence.
#include "agent/phases/execution_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/tool_schemas.hpp"
#include "context/session_context.hpp"
#include "context/tool_images.hpp"
#include "fake_gateway.hpp"
#include "phase_fixture.hpp"
#include "skill/media.hpp"

namespace quorvan::agent {
namespace {

using quorvan::testing::fake::text;
using quorvan::testing::fake::tool_call;
using quorvan::testing::fake::tool_calls;

// Answers executions from a queue; the last response repeats.
class ScriptedGateway : public quorvan::testing::FakeGateway {
 public:
  std::deque<skill::SkillExecutionResponse> responses;
  std::function<void()> on_execute;

  skill::SkillExecutionResponse execute(const std::string& skill_name, const ordered_json& params,
                                        const std::optional<skill::SkillExecOptions>& options,
                                        const CancelToken& cancel) override {
    FakeGateway::execute(skill_name, params, options, cancel);
    if (on_execute) on_execute();
    skill::SkillExecutionResponse out = responses.empty() ? response : responses.front();
    if (responses.size() > 1) responses.pop_front();
    out.skill_name = skill_name;
    return out;
  }
};

skill::SkillExecutionResponse failed(const std::string& summary,
                                     ordered_json diagnostics = ordered_json::object()) {
  skill::SkillExecutionResponse r;
  r.ok = false;
  r.status = skill::SkillStatus::FAILED;
  r.error_code = skill::SkillErrorCode::RUNTIME_ERROR;
  r.summary = summary;
  r.diagnostics = std::move(diagnostics);
  return r;
}

// A refused call as the executor reports it.
skill::SkillExecutionResponse refused(const std::string& command) {
  const std::string message =
      "Blocked by policy: Policy 'block_dangerous_bash' denied action 'bash'";
  return failed(message,
                {{"error_type", "policy_blocked"},
                 {"error_detail", {{"message", message}, {"tool", "bash"}, {"refused", command}}}});
}

skill::SkillExecutionResponse succeeded(const std::string& summary) {
  skill::SkillExecutionResponse r;
  r.ok = true;
  r.status = skill::SkillStatus::SUCCESS;
  r.summary = summary;
  r.output = "out";
  return r;
}

ordered_json execute_call(const std::string& id, const std::string& skill,
                          const std::optional<std::string>& request = "do it") {
  ordered_json args = {{"skill_name", skill}};
  if (request) args["request"] = *request;
  return tool_calls({tool_call(id, "execute_skill", args)});
}

ordered_json reflection(const std::string& decision, const std::string& reason = "ok") {
  return text(ordered_json{{"decision", decision}, {"reason", reason}}.dump());
}

// One line per record with the fields that matter; consecutive text
// fragments fold into one line.
std::vector<std::string> describe(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string type = e["type"];
    std::string line = type;
    if (type == "STEP_STARTED") {
      line += " " + std::to_string(e["step"].get<int>()) + " " + e["name"].get<std::string>();
    } else if (type == "STEP_FINISHED") {
      line += " " + std::to_string(e["step"].get<int>()) + " " + e["status"].get<std::string>();
    } else if (type == "TOOL_CALL_START" || type == "TOOL_CALL_RESULT") {
      line += " " + e["toolName"].get<std::string>();
    } else if (type == "REFLECTION_RESULT") {
      line += " " + e["decision"].get<std::string>();
    } else if (type == "PLAN_GENERATED") {
      line += e.contains("replan") ? " replan" : "";
    } else if (type == "EXCEPTION") {
      line += " " + e["what"].get<std::string>();
    } else if (type == "RUN_FINISHED") {
      line += " " + e["reason"].get<std::string>();
    } else if (type == "TEXT_MESSAGE_CONTENT" && !out.empty() && out.back() == type) {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

TaskPlan plan_of(std::vector<std::string> actions) {
  TaskPlan plan{.goal = "the goal", .steps = {}};
  std::int64_t id = 1;
  for (auto& a : actions) plan.steps.push_back({id++, std::move(a), "result"});
  return plan;
}

struct Scenario {
  std::string name;
  std::vector<std::string> plan;
  std::vector<ordered_json> replies;
  std::vector<skill::SkillExecutionResponse> responses;
  std::vector<std::string> expected;
  long long max_iterations = 100;
  std::optional<std::string> explicit_skill;
  std::string message = "please help";
};

class ExecutionLoopTest : public quorvan::testing::PhaseTest {
 protected:
  void SetUp() override {
    PhaseTest::SetUp();
    gateway_->local = {quorvan::testing::manifest("alpha", "local")};
    dispatcher_ = std::make_unique<ToolDispatcher>(gateway_);
  }

  std::vector<Event> run(const Scenario& s, const CancelToken& cancel = {}) {
    for (const auto& r : s.replies) server_.enqueue(r);
    gateway_->responses.assign(s.responses.begin(), s.responses.end());
    state_.task_plan = plan_of(s.plan);
    state_.explicit_skill_name = s.explicit_skill;
    state_.messages = ordered_json::array(
        {{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", s.message}}});
    std::vector<Event> events;
    PlanExecutionRequest request{.state = state_,
                                 .client = *client_,
                                 .dispatcher = dispatcher_->for_session("s1"),
                                 .tool_schemas = AGENT_TOOL_SCHEMAS,
                                 .session_context = &session_,
                                 .session_id = "s1",
                                 .run_id = "run-1",
                                 .user_message = s.message,
                                 .max_iterations = s.max_iterations};
    try {
      run_plan_execution(
          request, [&](const Event& e) { events.push_back(e); }, cancel);
    } catch (const Cancelled&) {
      cancelled_ = true;
    } catch (const std::exception& error) {
      events.push_back(build_event("EXCEPTION", "run-1", "s1", {{"what", error.what()}}));
    }
    return events;
  }

  std::shared_ptr<ScriptedGateway> gateway_ = std::make_shared<ScriptedGateway>();
  std::unique_ptr<ToolDispatcher> dispatcher_;
  AgentRunState state_;
  SessionContext session_{"s1"};
  bool cancelled_ = false;
};

const std::vector<std::string> kFinal = {"STEP_FINISHED", "TEXT_MESSAGE_START",
                                         "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END",
                                         "RUN_FINISHED final_answer_generated"};

std::vector<std::string> with_final(std::vector<std::string> head, const std::string& finish) {
  head.push_back(finish);
  head.insert(head.end(), kFinal.begin() + 1, kFinal.end());
  return head;
}

TEST_F(ExecutionLoopTest, ScenarioTable) {
  const std::string replan_json =
      R"({"goal":"the goal","steps":[{"step_id":1,"action":"write it","expected_output":"file"}]})";
  std::vector<skill::SkillExecutionResponse> ten_failures;
  for (int i = 1; i <= 10; ++i) ten_failures.push_back(failed("boom " + std::to_string(i)));
  std::vector<ordered_json> ten_calls;
  for (int i = 0; i < 10; ++i) {
    ten_calls.push_back(tool_call("c" + std::to_string(i), "execute_skill",
                                  {{"skill_name", "alpha"}, {"request", "x"}}));
  }
  auto five_then_success = ten_failures;
  five_then_success[4] = succeeded("fine");

  const std::vector<Scenario> scenarios = {
      {.name = "two steps, two tool calls, one replan, streamed answer",
       .plan = {"find", "write"},
       .replies = {execute_call("a1", "alpha"), text("found it"), reflection("replan", "wrong way"),
                   text(replan_json), execute_call("a2", "alpha"), text("all done"),
                   reflection("finalize"), text("Here is the answer.")},
       .expected = with_final({"STEP_STARTED 1 step_1_iter_1", "TOOL_CALL_START alpha",
                               "TOOL_CALL_RESULT alpha",       "STEP_FINISHED 1 continue",
                               "STEP_STARTED 2 step_1_iter_2", "TEXT_MESSAGE_START",
                               "TEXT_MESSAGE_CONTENT",         "TEXT_MESSAGE_END",
                               "STEP_FINISHED 2 done",         "REFLECTION_RESULT replan",
                               "PLAN_GENERATED replan",        "STEP_FINISHED 2 continue",
                               "STEP_STARTED 3 step_1_iter_1", "TOOL_CALL_START alpha",
                               "TOOL_CALL_RESULT alpha",       "STEP_FINISHED 3 continue",
                               "STEP_STARTED 4 step_1_iter_2", "TEXT_MESSAGE_START",
                               "TEXT_MESSAGE_CONTENT",         "TEXT_MESSAGE_END",
                               "STEP_FINISHED 4 done",         "REFLECTION_RESULT finalize"},
                              "STEP_FINISHED 4 finalize")},
      {.name = "three iterations per step before reflection",
       .plan = {"only"},
       .replies = {execute_call("a", "alpha"), execute_call("b", "alpha"),
                   execute_call("c", "alpha"), reflection("finalize"), text("done")},
       .expected = with_final(
           {"STEP_STARTED 1 step_1_iter_1", "TOOL_CALL_START alpha", "TOOL_CALL_RESULT alpha",
            "STEP_FINISHED 1 continue", "STEP_STARTED 2 step_1_iter_2", "TOOL_CALL_START alpha",
            "TOOL_CALL_RESULT alpha", "STEP_FINISHED 2 continue", "STEP_STARTED 3 step_1_iter_3",
            "TOOL_CALL_START alpha", "TOOL_CALL_RESULT alpha", "STEP_FINISHED 3 continue",
            "REFLECTION_RESULT finalize"},
           "STEP_FINISHED 3 finalize")},
      {.name = "run-wide iteration limit",
       .plan = {"only"},
       .replies = {execute_call("a", "alpha")},
       .expected = {"STEP_STARTED 1 step_1_iter_1", "TOOL_CALL_START alpha",
                    "TOOL_CALL_RESULT alpha", "STEP_FINISHED 1 continue",
                    "RUN_FINISHED max_iterations_reached"},
       .max_iterations = 1},
      {.name = "ten failed executions in a row",
       .plan = {"only"},
       .replies = {tool_calls(ten_calls)},
       .responses = ten_failures,
       .expected =
           [] {
             std::vector<std::string> v = {"STEP_STARTED 1 step_1_iter_1"};
             for (int i = 0; i < 10; ++i) {
               v.push_back("TOOL_CALL_START alpha");
               v.push_back("TOOL_CALL_RESULT alpha");
             }
             v.push_back("STEP_FINISHED 1 finalize");
             v.push_back("RUN_FINISHED execute_skill_failed_too_many");
             return v;
           }()},
      {.name = "a success in between resets the failure count",
       .plan = {"only"},
       .replies = {tool_calls(ten_calls), text("giving up"), reflection("finalize"), text("x")},
       .responses = five_then_success,
       .expected =
           [] {
             std::vector<std::string> v = {"STEP_STARTED 1 step_1_iter_1"};
             for (int i = 0; i < 10; ++i) {
               v.push_back("TOOL_CALL_START alpha");
               v.push_back("TOOL_CALL_RESULT alpha");
             }
             for (const char* s : {"STEP_FINISHED 1 continue", "STEP_STARTED 2 step_1_iter_2",
                                   "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END",
                                   "STEP_FINISHED 2 done", "REFLECTION_RESULT finalize"})
               v.push_back(s);
             return with_final(v, "STEP_FINISHED 2 finalize");
           }()},
      {.name = "a skill that is not relevant is blocked for the run",
       .plan = {"only"},
       .replies = {execute_call("a", "alpha"), execute_call("b", "alpha"), reflection("finalize"),
                   text("x")},
       .responses = {failed("[NOT_RELEVANT] not for this")},
       .expected = with_final(
           {"STEP_STARTED 1 step_1_iter_1", "TOOL_CALL_START alpha", "TOOL_CALL_RESULT alpha",
            "STEP_FINISHED 1 continue", "STEP_STARTED 2 step_1_iter_2", "STEP_FINISHED 2 done",
            "REFLECTION_RESULT finalize"},
           "STEP_FINISHED 2 finalize")},
      {.name = "a skill flagged not relevant in its diagnostics is blocked for the run",
       .plan = {"only"},
       .replies = {execute_call("a", "alpha"), execute_call("b", "alpha"), reflection("finalize"),
                   text("x")},
       .responses = {failed("this skill makes slides", {{"not_relevant", true}})},
       .expected = with_final(
           {"STEP_STARTED 1 step_1_iter_1", "TOOL_CALL_START alpha", "TOOL_CALL_RESULT alpha",
            "STEP_FINISHED 1 continue", "STEP_STARTED 2 step_1_iter_2", "STEP_FINISHED 2 done",
            "REFLECTION_RESULT finalize"},
           "STEP_FINISHED 2 finalize")},
      {.name = "refusals go back to the model while they do not repeat in a row",
       .plan = {"only"},
       .replies = {execute_call("a", "alpha"), execute_call("b", "alpha"),
                   execute_call("c", "alpha"), reflection("finalize"), text("x")},
       .responses = {refused("rm -rf /srv"), refused("reboot"), refused("rm -rf /srv")},
       .expected = with_final(
           {"STEP_STARTED 1 step_1_iter_1", "TOOL_CALL_START alpha", "TOOL_CALL_RESULT alpha",
            "STEP_FINISHED 1 continue", "STEP_STARTED 2 step_1_iter_2", "TOOL_CALL_START alpha",
            "TOOL_CALL_RESULT alpha", "STEP_FINISHED 2 continue", "STEP_STARTED 3 step_1_iter_3",
            "TOOL_CALL_START alpha", "TOOL_CALL_RESULT alpha", "STEP_FINISHED 3 continue",
            "REFLECTION_RESULT finalize"},
           "STEP_FINISHED 3 finalize")},
      {.name = "a success between two equal refusals keeps the run",
       .plan = {"only"},
       .replies = {execute_call("a", "alpha"), execute_call("b", "alpha"),
                   execute_call("c", "alpha"), reflection("finalize"), text("x")},
       .responses = {refused("reboot"), succeeded("fine"), refused("reboot")},
       .expected = with_final(
           {"STEP_STARTED 1 step_1_iter_1", "TOOL_CALL_START alpha", "TOOL_CALL_RESULT alpha",
            "STEP_FINISHED 1 continue", "STEP_STARTED 2 step_1_iter_2", "TOOL_CALL_START alpha",
            "TOOL_CALL_RESULT alpha", "STEP_FINISHED 2 continue", "STEP_STARTED 3 step_1_iter_3",
            "TOOL_CALL_START alpha", "TOOL_CALL_RESULT alpha", "STEP_FINISHED 3 continue",
            "REFLECTION_RESULT finalize"},
           "STEP_FINISHED 3 finalize")},
      {.name = "the same refusal twice in a row ends the run",
       .plan = {"only"},
       .replies = {execute_call("a", "alpha"), execute_call("b", "alpha")},
       .responses = {refused("reboot"), refused("reboot")},
       .expected = {"STEP_STARTED 1 step_1_iter_1", "TOOL_CALL_START alpha",
                    "TOOL_CALL_RESULT alpha", "STEP_FINISHED 1 continue",
                    "STEP_STARTED 2 step_1_iter_2", "TOOL_CALL_START alpha",
                    "STEP_FINISHED 2 finalize", "RUN_FINISHED execute_skill_abort"}},
      {.name = "explicit skill without a request becomes one search, once",
       .plan = {"only"},
       .replies = {execute_call("a", "alpha", std::nullopt),
                   execute_call("b", "alpha", std::nullopt), text("ok"), reflection("finalize"),
                   text("x")},
       .expected =
           with_final({"STEP_STARTED 1 step_1_iter_1", "TOOL_CALL_START search_skill",
                       "TOOL_CALL_RESULT search_skill", "STEP_FINISHED 1 continue",
                       "STEP_STARTED 2 step_1_iter_2", "TOOL_CALL_START alpha",
                       "TOOL_CALL_RESULT alpha", "STEP_FINISHED 2 continue",
                       "STEP_STARTED 3 step_1_iter_3", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                       "TEXT_MESSAGE_END", "STEP_FINISHED 3 done", "REFLECTION_RESULT finalize"},
                      "STEP_FINISHED 3 finalize"),
       .explicit_skill = "alpha",
       .message = "use alpha please"},
      {.name = "a third replan is reported and handled as continue",
       .plan = {"only"},
       .replies = {text("a"), reflection("replan"), text(replan_json), text("b"),
                   reflection("replan"), text(replan_json), text("c"), reflection("replan"),
                   text("final")},
       .expected = with_final({"STEP_STARTED 1 step_1_iter_1", "TEXT_MESSAGE_START",
                               "TEXT_MESSAGE_CONTENT",         "TEXT_MESSAGE_END",
                               "STEP_FINISHED 1 done",         "REFLECTION_RESULT replan",
                               "PLAN_GENERATED replan",        "STEP_FINISHED 1 continue",
                               "STEP_STARTED 2 step_1_iter_1", "TEXT_MESSAGE_START",
                               "TEXT_MESSAGE_CONTENT",         "TEXT_MESSAGE_END",
                               "STEP_FINISHED 2 done",         "REFLECTION_RESULT replan",
                               "PLAN_GENERATED replan",        "STEP_FINISHED 2 continue",
                               "STEP_STARTED 3 step_1_iter_1", "TEXT_MESSAGE_START",
                               "TEXT_MESSAGE_CONTENT",         "TEXT_MESSAGE_END",
                               "STEP_FINISHED 3 done",         "REFLECTION_RESULT replan"},
                              "STEP_FINISHED 3 finalize")},
      {.name = "a plan without steps is finalized at once",
       .plan = {},
       .replies = {text("answer")},
       .expected = with_final({}, "STEP_FINISHED 0 finalize")},
      {.name = "the error policy asks the user",
       .plan = {"only"},
       .replies = {execute_call("a", "alpha")},
       .responses = {failed("need a file", {{"error_type", "input_required"}})},
       .expected = {"STEP_STARTED 1 step_1_iter_1", "TOOL_CALL_START alpha",
                    "STEP_FINISHED 1 finalize", "RUN_FINISHED execute_skill_prompt_user"}},
  };

  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    TearDown();
    SetUp();
    state_ = AgentRunState{};
    session_ = SessionContext{"s1"};
    const auto events = run(s);
    EXPECT_EQ(describe(events), s.expected);
    EXPECT_EQ(server_.pending_replies(), 0u) << "unused scripted replies";
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
      EXPECT_EQ(e["runId"], "run-1");
      EXPECT_EQ(e["threadId"], "s1");
    }
  }
}

TEST_F(ExecutionLoopTest, ARepeatedRefusalIsNamedInTheClosingText) {
  const auto events =
      run({.name = "",
           .plan = {"only"},
           .replies = {execute_call("a", "alpha"), execute_call("b", "alpha")},
           .responses = {refused("git push --force"), refused("git push --force")}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["reason"], "execute_skill_abort");
  const std::string text = events.back()["outputText"];
  for (const char* part : {"twice in a row", "skill alpha", "bash", "`git push --force`",
                           "Policy 'block_dangerous_bash' denied action 'bash'"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  // The first refusal went back to the model as a failed tool result.
  EXPECT_NE(server_.chat_requests()[1].body.find("Blocked by policy"), std::string::npos);
}

TEST_F(ExecutionLoopTest, EarlyEndsCarryTheirClosingTexts) {
  std::vector<ordered_json> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(tool_call("c" + std::to_string(i), "execute_skill",
                              {{"skill_name", "alpha"}, {"request", "x"}}));
  }
  auto events = run({.plan = {"only"},
                     .replies = {tool_calls(calls, "")},
                     .responses = {failed("first"), failed("the last one")}});
  ASSERT_FALSE(events.empty());
  const Event& last = events.back();
  EXPECT_NE(last["outputText"].get<std::string>().find("the last one"), std::string::npos);
  EXPECT_TRUE(last.contains("usage"));
  // The session summary is not stored on this end, but the calls are recorded.
  EXPECT_EQ(session_.action_history.size(), 10u);
}

TEST_F(ExecutionLoopTest, IterationLimitRecordHasNoUsage) {
  auto events =
      run({.plan = {"only"}, .replies = {execute_call("a", "alpha")}, .max_iterations = 1});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["reason"], "max_iterations_reached");
  EXPECT_FALSE(events.back().contains("usage"));
}

TEST_F(ExecutionLoopTest, LengthCutToolCallTextIsAskedOnceMore) {
  ordered_json cut = text("<|tool_call_begin|> execute_skill");
  cut["finish_reason"] = "length";
  auto events =
      run({.plan = {"only"}, .replies = {cut, text("plain"), reflection("finalize"), text("x")}});
  const auto requests = server_.chat_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].json()["messages"], requests[1].json()["messages"]);
  // Only the second answer is shown.
  std::string shown;
  for (const auto& e : events)
    if (e["type"] == "TEXT_MESSAGE_CONTENT" && shown.empty()) shown = e["delta"];
  EXPECT_EQ(shown, "plain");
}

TEST_F(ExecutionLoopTest, StepGoalHintIsSentButNotKept) {
  run({.plan = {"find the file"}, .replies = {text("ok"), reflection("finalize"), text("x")}});
  const auto first = server_.chat_requests()[0].json()["messages"];
  const std::string sent = first.dump();
  EXPECT_NE(sent.find("find the file"), std::string::npos);
  EXPECT_EQ(state_.messages.dump().find("find the file"), std::string::npos);
}

TEST_F(ExecutionLoopTest, ToolMessagesFollowTheAssistantCall) {
  run({.plan = {"a", "b"},
       .replies = {execute_call("call-1", "alpha"), text("done"), reflection("continue"),
                   text("second"), reflection("finalize"), text("x")}});
  // assistant with tool_calls, then its tool message, then the step results.
  bool found = false;
  for (std::size_t i = 0; i + 1 < state_.messages.size(); ++i) {
    const auto& m = state_.messages[i];
    if (m["role"] == "assistant" && m.contains("tool_calls")) {
      EXPECT_EQ(m["tool_calls"][0]["function"]["name"], "execute_skill");
      EXPECT_TRUE(m["tool_calls"][0]["function"]["arguments"].is_string());
      EXPECT_EQ(state_.messages[i + 1]["role"], "tool");
      EXPECT_EQ(state_.messages[i + 1]["tool_call_id"], "call-1");
      found = true;
    }
  }
  EXPECT_TRUE(found);
  bool injected = false;
  for (const auto& m : state_.messages) {
    if (m["role"] == "system" &&
        m["content"].get<std::string>().find("\"ok\"") != std::string::npos)
      injected = true;
  }
  EXPECT_TRUE(injected) << "step results were not injected before the next step";
  EXPECT_EQ(session_.plan_statuses().size(), 0u);
}

// A skill's rules for the answer (web-search's citations) reach the call
// that writes the final answer, right before the closing instruction; a
// skill that failed sets none.
TEST_F(ExecutionLoopTest, AnswerRulesOfSkillsThatRanReachTheFinalAnswer) {
  skill::SkillExecutionResponse cited{.ok = true,
                                      .status = skill::SkillStatus::SUCCESS,
                                      .summary = "skill executed",
                                      .output = "found",
                                      .outputs = {{"answer_rules", "Cite every source as [n]."}}};
  skill::SkillExecutionResponse broken{
      .ok = false, .summary = "no network", .outputs = {{"answer_rules", "Never shown."}}};
  run({.plan = {"look it up"},
       .replies = {execute_call("c1", "alpha"), execute_call("c2", "beta"), text("found it"),
                   reflection("finalize"), text("answer [1]")},
       .responses = {cited, broken}});
  const auto requests = server_.chat_requests();
  ASSERT_FALSE(requests.empty());
  const auto messages = requests.back().json()["messages"];
  ASSERT_GE(messages.size(), 2u);
  const std::string rules = messages[messages.size() - 2]["content"];
  EXPECT_NE(rules.find("alpha"), std::string::npos) << rules;
  EXPECT_NE(rules.find("Cite every source as [n]."), std::string::npos) << rules;
  EXPECT_NE(messages.back()["content"].get<std::string>().find("[All steps completed]"),
            std::string::npos);
  EXPECT_EQ(messages.dump().find("Never shown."), std::string::npos);
}

TEST_F(ExecutionLoopTest, CancelledDuringAToolCallEmitsNothingFurther) {
  CancelSource source;
  gateway_->on_execute = [&] { source.cancel(); };
  auto events = run({.plan = {"only"}, .replies = {execute_call("a", "alpha")}}, source.token());
  EXPECT_TRUE(cancelled_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "TOOL_CALL_START");
  EXPECT_TRUE(session_.action_history.empty());
}

TEST_F(ExecutionLoopTest, CancelledDuringAModelCallStopsTheRequest) {
  CancelSource source;
  ordered_json slow = text("late");
  slow["delay_ms"] = 20000;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    source.cancel();
  });
  auto events = run({.plan = {"only"}, .replies = {slow}}, source.token());
  canceller.join();
  EXPECT_TRUE(cancelled_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "STEP_STARTED");
}

// A model that takes images sees those of an MCP tool's result in a user
// message right after the tool results. Without `vision`, for a local
// skill's files, or for files that do not qualify, it reads the text result
// only. The records carry the files' paths, never their bytes.
TEST_F(ExecutionLoopTest, ImagesOfAnMcpToolAreShownToAModelThatTakesImages) {
  quorvan::testing::TempDir files;
  const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const std::string png = (files.path() / "image-1.png").string();
  quorvan::testing::write_file(png, png_bytes);
  std::string big_bytes = png_bytes;
  big_bytes.resize(context::MAX_ATTACHED_IMAGE_BYTES + 1, 'x');
  const std::string big = (files.path() / "image-2.png").string();
  quorvan::testing::write_file(big, big_bytes);
  const std::string odd = (files.path() / "image-3.bin").string();
  quorvan::testing::write_file(odd, png_bytes);
  gateway_->local.push_back(quorvan::testing::manifest("srv/chart", "mcp"));

  const struct {
    const char* name;
    bool vision;
    std::string skill;
    std::vector<std::string> artifacts;
    bool shown;
  } cases[] = {
      {"an MCP tool's picture", true, "srv/chart", {big, png, odd}, true},
      {"a model without vision", false, "srv/chart", {png}, false},
      {"a local skill's picture", true, "alpha", {png}, false},
      {"too large or of an unknown type", true, "srv/chart", {big, odd}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_profile({{"vision", c.vision}});
    server_.clear_requests();
    state_ = AgentRunState();
    skill::SkillExecutionResponse result = succeeded("MCP tool srv/chart succeeded");
    result.output = "[image: image/png, 14 bytes]";
    result.artifacts = c.artifacts;
    const auto events = run({.plan = {"look at the chart"},
                             .replies = {execute_call("c1", c.skill), text("a red chart"),
                                         reflection("finalize"), text("It is red.")},
                             .responses = {result}});
    const auto requests = server_.chat_requests();
    ASSERT_EQ(requests.size(), 4u);
    const ordered_json next = requests[1].json()["messages"];
    std::size_t tool = 0;
    while (tool < next.size() && next[tool].value("tool_call_id", "") != "c1") ++tool;
    ASSERT_LT(tool, next.size()) << next.dump();
    EXPECT_NE(next[tool]["content"].get<std::string>().find("[image: image/png"),
              std::string::npos);
    if (c.shown) {
      ASSERT_LT(tool + 1, next.size());
      const ordered_json& shown = next[tool + 1];
      EXPECT_TRUE(context::is_tool_image_message(shown)) << shown.dump();
      EXPECT_EQ(context::count_image_parts(next), 1u);
      EXPECT_EQ(shown["content"][1]["text"], png + ":");
      EXPECT_EQ(shown["content"][2]["image_url"]["url"],
                "data:image/png;base64," + skill::base64_encode(png_bytes));
      // Within the budget it stays for the final answer too.
      EXPECT_EQ(context::count_image_parts(requests[3].json()["messages"]), 1u);
    } else {
      for (const auto& request : requests) {
        EXPECT_EQ(request.body.find("image_url"), std::string::npos);
      }
    }
    for (const auto& e : events) EXPECT_EQ(e.dump().find("base64"), std::string::npos);
  }
}

TEST(AgentUtilities, NormalizeAndExplicitSkill) {
  EXPECT_EQ(normalize_skill_name("  Web-Search tool "), "web_search_tool");
  auto lister = [] { return std::vector<std::string>{"pdf", "web-search", ""}; };
  EXPECT_EQ(extract_explicit_skill_name("Please use Web Search now", lister), "web-search");
  EXPECT_EQ(extract_explicit_skill_name("make a PDF", lister), "pdf");
  EXPECT_EQ(extract_explicit_skill_name("nothing here", lister), std::nullopt);
  EXPECT_EQ(extract_explicit_skill_name("   ", lister), std::nullopt);
  EXPECT_EQ(extract_explicit_skill_name(
                "pdf", []() -> std::vector<std::string> { throw std::runtime_error("x"); }),
            std::nullopt);
}

TEST(AgentUtilities, CanDirectExecuteSkill) {
  struct Case {
    std::string message;
    ordered_json args;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"use PDF now", {{"skill_name", "pdf"}, {"request", "r"}}, true},
      {"do it", {{"skill_name", "pdf"}, {"request", "r"}}, false},
      {"set skill_name please", {{"skill_name", "pdf"}, {"request", "r"}}, true},
      {"use pdf", {{"skill_name", "pdf"}}, false},
      {"use pdf", {{"skill_name", "pdf"}, {"request", "  "}}, false},
      {"use pdf", {{"skill_name", " "}, {"request", "r"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(can_direct_execute_skill(c.message, c.args), c.expected) << c.message;
}

TEST(AgentUtilities, OpenAiPayloadKeepsNonAscii) {
  llm::ToolCall call{.id = "x", .name = "execute_skill", .arguments = {{"request", "写报告"}}};
  auto payload = skill_call_to_openai_payload(call);
  EXPECT_EQ(payload["type"], "function");
  EXPECT_NE(payload["function"]["arguments"].get<std::string>().find("写报告"), std::string::npos);
}

TEST(AgentUtilities, DisplayTextCollapsesBlanksOnly) {
  EXPECT_EQ(display_text("  a \t  b\n\nc  "), "a b\n\nc");
}

TEST(AgentRunStateTest, StepsAndReplans) {
  AgentRunState state;
  EXPECT_EQ(state.current_plan_step(), nullptr);
  state.task_plan = plan_of({"a", "b", "c"});
  EXPECT_EQ(state.remaining_plan_steps().size(), 2u);
  state.step_accumulated_results = {"r"};
  state.advance_plan_step();
  EXPECT_TRUE(state.step_accumulated_results.empty());
  EXPECT_EQ(state.current_plan_step()->action, "b");
  EXPECT_TRUE(state.can_replan());
  state.reset_for_replan(plan_of({"x"}));
  state.reset_for_replan(plan_of({"y"}));
  EXPECT_FALSE(state.can_replan());
  EXPECT_EQ(state.current_plan_step_idx, 0u);
  state.execute_failures = 10;
  EXPECT_TRUE(state.should_stop_for_failures());
}

}  // namespace
}  // namespace quorvan::agent
