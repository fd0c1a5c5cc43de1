// Plan generation: one model call that turns a task into a short list of
// action steps. Never throws for a bad or missing answer: it falls back to a
// single step that carries the whole goal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/llm_client.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::agent {

struct PlanStep {
  std::int64_t step_id = 0;
  std::string action;
  std::string expected_output;
};

struct TaskPlan {
  std::string goal;
  std::vector<PlanStep> steps;

  // {"goal", "steps": [{"step_id", "action", "expected_output"}, ...]}.
  ordered_json to_event_payload() const;
};

// The integer a value reads as exactly: an integer, a real without a
// fraction, or a text of an optionally signed decimal integer (surrounding
// white space allowed). Booleans and anything else give nullopt.
std::optional<std::int64_t> read_exact_integer(const ordered_json& value);

// The plan in a model answer object: "goal" a text, "steps" (optional) a
// list of objects with an integer "step_id" (read_exact_integer), a text
// "action" and an optional text "expected_output"; other keys ignored.
// Throws std::invalid_argument naming the first problem.
TaskPlan plan_from_json(const ordered_json& data);

// Fills PLAN_GENERATION_PROMPT with the goal, the context ("(no additional
// context)" when empty) and the local date and time, and reads the answer.
// The plan's goal is the model's. On any failure (model error, no or
// invalid JSON, wrong fields) logs "Plan generation failed, single-step
// fallback: <error>" (at info level, the log file only, when the model
// answered but not in usable JSON) and returns {goal, [{1, goal, "Complete user
// request"}]}. Only cancellation propagates.
TaskPlan generate_plan(const std::string& goal, const std::string& context, llm::LLMClient& client,
                       const CancelToken& cancel = {});

}  // namespace quorvan::agent
