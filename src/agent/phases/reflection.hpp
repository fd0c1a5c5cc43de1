// Reflection at the end of every plan step: one model call that decides to
// continue with the next step, make a new plan, or finalize the answer.
// Never throws for a bad or missing answer: a rule-based decision replaces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_config.hpp"
#include "agent/phases/plan.hpp"
#include "llm/llm_client.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::agent {

enum class ReflectionDecision { CONTINUE, REPLAN, FINALIZE };

// "continue", "replan", "finalize".
std::string_view to_string(ReflectionDecision decision);
// Exactly one of those texts (letter case included); nullopt otherwise.
std::optional<ReflectionDecision> parse_reflection_decision(std::string_view text);

struct ReflectionResult {
  ReflectionDecision decision = ReflectionDecision::CONTINUE;
  std::string reason;
  std::optional<std::string> next_step_hint;
  std::optional<std::int64_t> completed_step_id;
};

// The result in a model answer object. A text "completed_step_id" reads as
// the integer of its first run of decimal digits, or null without one.
// Throws std::invalid_argument naming the first problem.
ReflectionResult reflection_from_json(ordered_json data);

// Whether a step result reads as an error: empty once trimmed, or starting
// with "error" or "traceback" in any letter case.
bool looks_like_error(std::string_view step_result);

// Fills REFLECTION_PROMPT with the plan, the current step, the first
// `reflection_input_chars` characters of the step result and the remaining
// steps, and asks the model at temperature 0. The output limit is the
// smallest of `reflection_max_tokens`, the profile's max_tokens and the room
// the context window leaves after the prompt (never below the client's
// floor). On any failure logs "Reflection failed, defaulting: <error>" (at
// info level, the log file only, when the model answered but not in JSON) and
// decides by rule: with steps remaining "replan" when the step result looks
// like an error, else "continue"; without, "finalize". Null `params` means
// the defaults. Only cancellation propagates.
ReflectionResult reflect(const TaskPlan& plan, const PlanStep& current_step,
                         const std::string& step_result, const std::vector<PlanStep>& remaining,
                         llm::LLMClient& client, const AgentConfig* params = nullptr,
                         const CancelToken& cancel = {});

// The prompt texts of reflect.
std::string format_plan_for_reflection(const TaskPlan& plan);
std::string format_current_step(const PlanStep& step);
std::string format_remaining_steps(const std::vector<PlanStep>& remaining);

}  // namespace quorvan::agent
