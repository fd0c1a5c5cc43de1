/*
 * Holds the bookkeeping of one plan run and the helpers that recognise skills and shape tool
 * calls. AgentRunState tracks the plan, a step index into it, per-step results and counters.
 * advance_plan_step and reset_for_replan are the only shown code that moves the index, and both
 * clear the step's collected results. The free functions compare skill names case-insensitively:
 * one picks a skill the user named, one gates running a skill without a search, and one converts a
 * tool call to the OpenAI wire shape.
 */
#include "agent/phases/run_state.hpp"

#include <exception>

#include "util/text.hpp"

namespace quorvan::agent {

bool AgentRunState::should_stop_for_failures() const {
  // Uses >=, so with max_consecutive_exec_failures set to 3 the run stops on the third failure.
  return execute_failures >= config.max_consecutive_exec_failures;
}

const PlanStep* AgentRunState::current_plan_step() const {
  if (!task_plan || current_plan_step_idx >= task_plan->steps.size()) return nullptr;
  return &task_plan->steps[current_plan_step_idx];
}

std::vector<PlanStep> AgentRunState::remaining_plan_steps() const {
  // With 3 steps and the index at 0 this returns steps 2 and 3. It is empty on the last step, past
  // the end, or when there is no plan.
  if (!task_plan || current_plan_step_idx + 1 >= task_plan->steps.size()) return {};
  return {task_plan->steps.begin() + static_cast<std::ptrdiff_t>(current_plan_step_idx + 1),
          task_plan->steps.end()};
}

void AgentRunState::advance_plan_step() {
  // The index may pass the last step; current_plan_step then returns null, which is how the caller
  // learns the plan is done.
  ++current_plan_step_idx;
  step_accumulated_results.clear();
}

void AgentRunState::reset_for_replan(TaskPlan new_plan) {
  task_plan = std::move(new_plan);
  current_plan_step_idx = 0;
  step_accumulated_results.clear();
  // Each replan counts against max_replans. With max_replans set to 2, can_replan allows replans
  // while the count is 0 and 1.
  ++replan_count;
}

bool AgentRunState::can_replan() const {
  return replan_count < config.max_replans;
}

std::string normalize_skill_name(const std::string& name) {
  // Example: "  PDF-Tools Helper" gives "pdf_tools_helper". Messages are normalised the same way,
  // so multi-word names still match as substrings.
  std::string out = to_lower_ascii(strip_whitespace(name));
  for (char& c : out) {
    if (c == '-' || c == ' ') c = '_';
  }
  return out;
}

std::optional<std::string> extract_explicit_skill_name(const std::string& user_message,
                                                       const SkillLister& list_skills) {
  const std::string message = normalize_skill_name(user_message);
  if (message.empty() || !list_skills) return std::nullopt;
  std::vector<std::string> names;
  try {
    // Any failure while listing skills means no explicit skill rather than a failed run.
    names = list_skills();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const auto& name : names) {
    const std::string normalized = normalize_skill_name(name);
    // Plain substring search, so the first listed match wins. A short name such as "git" also
    // matches inside "github".
    if (!normalized.empty() && message.find(normalized) != std::string::npos) return name;
  }
  return std::nullopt;
}

namespace {
// A non-object argument set, a missing key or a non-text value all read as "".
std::string text_argument(const ordered_json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return strip_whitespace(it->get<std::string>());
}
}  // namespace

bool can_direct_execute_skill(const std::string& user_message, const ordered_json& arguments) {
  const std::string skill_name = text_argument(arguments, "skill_name");
  const std::string request = text_argument(arguments, "request");
  if (skill_name.empty() || request.empty()) return false;
  const std::string message = to_lower_ascii(user_message);
  // Only lower-casing is applied here, with no normalisation: a skill "pdf_tools" is not found in
  // a message that writes "pdf tools".
  return message.find(to_lower_ascii(skill_name)) != std::string::npos ||
         message.find("skill_name") != std::string::npos;
}

ordered_json skill_call_to_openai_payload(const llm::ToolCall& call) {
  ordered_json function = ordered_json::object();
  function["name"] = call.name;
  // The arguments travel as compact JSON text, because the OpenAI tool-call format carries
  // function arguments as a string.
  function["arguments"] = dump_compact(call.arguments);
  ordered_json payload = ordered_json::object();
  payload["id"] = call.id;
  payload["type"] = "function";
  payload["function"] = std::move(function);
  return payload;
}

}  // namespace quorvan::agent
