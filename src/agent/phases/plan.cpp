/*
 * Builds a TaskPlan from one model call. generate_plan fills PLAN_GENERATION_PROMPT with the goal,
 * the context or a placeholder, and the local date and year. It then parses the answer with
 * extract_json and plan_from_json. plan_from_json validates field by field and throws
 * std::invalid_argument with a dotted path such as "steps.2.action: field required". Any failure
 * except cancellation yields a one-step plan whose action is the goal itself; to_event_payload
 * renders a plan as an event object.
 */
#include "agent/phases/plan.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "agent/phases/extract_json.hpp"
#include "prompts/prompts.hpp"
#include "util/clock.hpp"
#include "util/debug_trace.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::agent {
namespace {

constexpr const char* kNoContext = "(no additional context)";
constexpr const char* kFallbackExpectedOutput = "Complete user request";

// `where` is empty or a prefix ending in ".", so messages read "goal: field required" or
// "steps.0.action: must be a text".
std::string required_text(const ordered_json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) throw std::invalid_argument(where + key + ": field required");
  if (!it->is_string()) throw std::invalid_argument(where + key + ": must be a text");
  return it->get<std::string>();
}

}  // namespace

ordered_json TaskPlan::to_event_payload() const {
  ordered_json list = ordered_json::array();
  for (const auto& step : steps) {
    list.push_back({{"step_id", step.step_id},
                    {"action", step.action},
                    {"expected_output", step.expected_output}});
  }
  return {{"goal", goal}, {"steps", std::move(list)}};
}

std::optional<std::int64_t> read_exact_integer(const ordered_json& value) {
  if (value.is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 2^63, is rejected instead of turning negative in
    // the conversion.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Whole floats are accepted only up to 9e15, under 2^53 (about 9.007e15), where every integer
    // is exact as a double. So 3.0 gives 3 and 3.5 gives nullopt.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.0e15) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    std::string text = trim_ascii(value.get<std::string>());
    // One leading '+' is dropped because from_chars does not accept it. "++5" still starts with
    // '+' and is rejected; "-5" parses as -5.
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole trimmed text must be consumed, so "5a" fails, and a value beyond int64 sets an
    // error code and gives nullopt.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

TaskPlan plan_from_json(const ordered_json& data) {
  if (!data.is_object()) throw std::invalid_argument("plan: must be an object");
  TaskPlan plan;
  plan.goal = required_text(data, "goal", "");
  auto steps = data.find("steps");
  // A missing "steps" key gives the goal with an empty step list, not the single-step fallback.
  if (steps == data.end()) return plan;
  if (!steps->is_array()) throw std::invalid_argument("steps: must be a list");
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const ordered_json& item = (*steps)[i];
    const std::string where = "steps." + std::to_string(i) + ".";
    if (!item.is_object())
      throw std::invalid_argument("steps." + std::to_string(i) + ": must be an object");
    PlanStep step;
    auto id = item.find("step_id");
    if (id == item.end()) throw std::invalid_argument(where + "step_id: field required");
    auto number = read_exact_integer(*id);
    if (!number) throw std::invalid_argument(where + "step_id: must be an integer");
    // Ids are kept as given, without any check on order or uniqueness.
    step.step_id = *number;
    step.action = required_text(item, "action", where);
    // An absent expected_output keeps the default, but one present and not a text throws.
    if (item.contains("expected_output"))
      step.expected_output = required_text(item, "expected_output", where);
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

TaskPlan generate_plan(const std::string& goal, const std::string& context, llm::LLMClient& client,
                       const CancelToken& cancel) {
  QTRACE(
      log_agent_phase("PLAN_LLM_CALL", "system", "goal_len=" + std::to_string(utf8_length(goal))));
  // Taken once, so the datetime and year fields come from the same instant and cannot disagree
  // across a year change.
  const auto now = std::chrono::system_clock::now();
  const std::string prompt =
      prompts::fill_template(prompts::PLAN_GENERATION_PROMPT,
                             {{"goal", goal},
                              {"context", context.empty() ? kNoContext : context},
                              {"current_datetime", local_time_string("%Y-%m-%d %H:%M:%S", now)},
                              {"current_year", local_time_string("%Y", now)}});
  try {
    const ordered_json messages = ordered_json::array({{{"role", "user"}, {"content", prompt}}});
    const llm::LLMResponse response = client.async_chat(messages, {}, cancel);
    TaskPlan plan;
    try {
      plan = plan_from_json(extract_json(strip_whitespace(response.text())));
    } catch (const std::exception& e) {
      // Only the answer's form: noted in the log file, not on the terminal.
      QLOG_INFO("Plan generation: the model did not answer in JSON, single-step fallback: {}",
                e.what());
      // The fallback has step id 1, the goal as its action and a fixed expected output, the same
      // plan returned at the end for other failures.
      return TaskPlan{goal, {PlanStep{1, goal, kFallbackExpectedOutput}}};
    }
    QTRACE(log_agent_phase(
        "PLAN_RESULT", "",
        "steps=" + std::to_string(plan.steps.size()) + ", goal=" + utf8_truncate(plan.goal, 60)));
    return plan;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    QLOG_WARNING("Plan generation failed, single-step fallback: {}", e.what());
  }
  return TaskPlan{goal, {PlanStep{1, goal, kFallbackExpectedOutput}}};
}

}  // namespace quorvan::agent
