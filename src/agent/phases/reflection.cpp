/*
 * Reads the model's reflection on a finished plan step and turns it into a decision: continue,
 * replan or finalize. reflect fills REFLECTION_PROMPT using the format_* helpers, asks the model
 * at temperature 0, pulls JSON out of the answer with extract_json and validates it with
 * reflection_from_json. When anything short of cancellation fails, a rule-based decision built
 * from the remaining steps and looks_like_error replaces the answer. first_digits lets a text step
 * id such as "Step 3" count as an integer before validation.
 */
#include "agent/phases/reflection.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <stdexcept>

#include "agent/phases/extract_json.hpp"
#include "llm/reply_limit.hpp"
#include "prompts/prompts.hpp"
#include "util/debug_trace.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::agent {
namespace {

constexpr const char* kNoRemainingSteps = "(none — all steps completed)";

// Lines are joined with "\n" only between entries, so the result has no trailing newline and is ""
// for an empty list.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The integer of the first run of decimal digits in `text`, if any.
std::optional<std::int64_t> first_digits(const std::string& text) {
  // Takes the first run of digits anywhere in the text: "Step 3 done" gives 3, "0042" gives 42. A
  // sign is ignored, so "-5" gives 5.
  auto begin =
      std::find_if(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  if (begin == text.end()) return std::nullopt;
  auto end = std::find_if(begin, text.end(), [](unsigned char c) { return std::isdigit(c) == 0; });
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(&*begin, &*begin + (end - begin), value);
  if (ec != std::errc()) return std::nullopt;  // too many digits for an integer
  return value;
}

// Used only in the trace line, where a missing step id prints as "None".
std::string id_text(const std::optional<std::int64_t>& id) {
  return id ? std::to_string(*id) : "None";
}

}  // namespace

std::string_view to_string(ReflectionDecision decision) {
  switch (decision) {
    case ReflectionDecision::CONTINUE:
      return "continue";
    case ReflectionDecision::REPLAN:
      return "replan";
    case ReflectionDecision::FINALIZE:
      return "finalize";
  }
  // Reached only by a value outside the three enumerators; it reads as "continue".
  return "continue";
}

std::optional<ReflectionDecision> parse_reflection_decision(std::string_view text) {
  for (auto decision :
       {ReflectionDecision::CONTINUE, ReflectionDecision::REPLAN, ReflectionDecision::FINALIZE}) {
    if (text == to_string(decision)) return decision;
  }
  return std::nullopt;
}

// Takes the JSON by value because a text "completed_step_id" is rewritten in place before
// validation: "step 2" becomes 2 and "done" becomes null, so the model's loose phrasing is
// accepted rather than rejected.
ReflectionResult reflection_from_json(ordered_json data) {
  if (!data.is_object()) throw std::invalid_argument("reflection: must be an object");
  if (auto it = data.find("completed_step_id"); it != data.end() && it->is_string()) {
    auto digits = first_digits(it->get<std::string>());
    *it = digits ? ordered_json(*digits) : ordered_json(nullptr);
  }
  ReflectionResult result;
  // Checks run in a fixed order and the first failure throws, so "decision" problems are reported
  // before any problem in the other fields.
  auto decision = data.find("decision");
  if (decision == data.end()) throw std::invalid_argument("decision: field required");
  if (!decision->is_string()) throw std::invalid_argument("decision: must be a text");
  auto parsed = parse_reflection_decision(decision->get<std::string>());
  if (!parsed) {
    throw std::invalid_argument(
        "decision: input should be 'continue', 'replan' or 'finalize', got '" +
        decision->get<std::string>() + "'");
  }
  result.decision = *parsed;
  // A missing "reason" leaves it empty. A present one that is not a text, including null, is
  // rejected.
  if (auto it = data.find("reason"); it != data.end()) {
    if (!it->is_string()) throw std::invalid_argument("reason: must be a text");
    result.reason = it->get<std::string>();
  }
  if (auto it = data.find("next_step_hint"); it != data.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("next_step_hint: must be a text or null");
    result.next_step_hint = it->get<std::string>();
  }
  // Goes through read_exact_integer from the plan phase, so 4 and 4.0 are accepted, while true and
  // 4.5 throw.
  if (auto it = data.find("completed_step_id"); it != data.end() && !it->is_null()) {
    auto id = read_exact_integer(*it);
    if (!id || it->is_string()) {
      throw std::invalid_argument("completed_step_id: must be an integer or null");
    }
    result.completed_step_id = id;
  }
  return result;
}

bool looks_like_error(std::string_view step_result) {
  const std::string text = to_lower_ascii(strip_whitespace(step_result));
  return text.empty() || text.starts_with("error") || text.starts_with("traceback");
}

// With goal "Fix build" and one step {1, "run make", "log"} this gives "Goal: Fix build\n  Step 1:
// run make -> log". With no steps it ends in a bare "\n".
std::string format_plan_for_reflection(const TaskPlan& plan) {
  std::vector<std::string> lines;
  for (const auto& step : plan.steps) {
    lines.push_back("  Step " + std::to_string(step.step_id) + ": " + step.action + " -> " +
                    step.expected_output);
  }
  return "Goal: " + plan.goal + "\n" + join_lines(lines);
}

std::string format_current_step(const PlanStep& step) {
  return "Step " + std::to_string(step.step_id) + ": " + step.action +
         " (expected: " + step.expected_output + ")";
}

std::string format_remaining_steps(const std::vector<PlanStep>& remaining) {
  // The placeholder keeps the prompt's remaining-steps slot from being empty on the last step.
  if (remaining.empty()) return kNoRemainingSteps;
  std::vector<std::string> lines;
  for (const auto& step : remaining) {
    lines.push_back("  Step " + std::to_string(step.step_id) + ": " + step.action);
  }
  return join_lines(lines);
}

ReflectionResult reflect(const TaskPlan& plan, const PlanStep& current_step,
                         const std::string& step_result, const std::vector<PlanStep>& remaining,
                         llm::LLMClient& client, const AgentConfig* params,
                         const CancelToken& cancel) {
  // A local default config backs a null params pointer, so config is always a valid reference for
  // the rest of the call.
  const AgentConfig defaults;
  const AgentConfig& config = params ? *params : defaults;
  const std::string prompt = prompts::fill_template(
      prompts::REFLECTION_PROMPT,
      {{"plan", format_plan_for_reflection(plan)},
       {"current_step", format_current_step(current_step)},
       {"step_result", utf8_truncate(step_result, config.reflection_input_chars)},
       {"remaining_steps", format_remaining_steps(remaining)}});
  bool answered = false;  // the model answered; what failed is reading the answer
  try {
    const ordered_json messages = ordered_json::array({{{"role", "user"}, {"content", prompt}}});
    const llm::LLMClientSettings settings = client.settings();
    // The smaller of the phase cap and the profile's max_tokens is handed to compute_reply_limit
    // together with the context window and the prompt's token count.
    const std::int64_t limit =
        llm::compute_reply_limit(std::min(config.reflection_max_tokens, settings.max_tokens),
                                 settings.context_window, llm::count_message_tokens(messages));
    llm::ChatOptions options;
    options.extra = {{"temperature", 0}, {"max_tokens", limit}};
    const llm::LLMResponse response = client.async_chat(messages, options, cancel);
    // Set only after the call returns, so a throw from extract_json or reflection_from_json counts
    // as a bad answer and is logged at info, while transport and setup errors are logged as
    // warnings.
    answered = true;
    ReflectionResult result = reflection_from_json(extract_json(strip_whitespace(response.text())));
    QTRACE(log_agent_phase("REFLECTION_RESULT", "system",
                           "decision=" + std::string(to_string(result.decision)) +
                               ", step=" + id_text(result.completed_step_id)));
    return result;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (answered) {
      // Only the answer's form: noted in the log file, not on the terminal.
      QLOG_INFO("Reflection: the model did not answer in JSON, defaulting: {}", e.what());
    } else {
      QLOG_WARNING("Reflection failed, defaulting: {}", e.what());
    }
    ReflectionResult fallback;
    // The fallback always marks the current step as completed, whatever went wrong.
    fallback.completed_step_id = current_step.step_id;
    const std::string error = e.what();
    if (!remaining.empty()) {
      // Example: with steps left, a result of "Traceback (most recent call last)" or one that is
      // all white space gives REPLAN, while "42 files copied" gives CONTINUE. With no steps left
      // the outcome is FINALIZE whatever the result says.
      fallback.decision =
          looks_like_error(step_result) ? ReflectionDecision::REPLAN : ReflectionDecision::CONTINUE;
      fallback.reason = "Reflection error (" + error + "), falling back to " +
                        std::string(to_string(fallback.decision));
    } else {
      fallback.decision = ReflectionDecision::FINALIZE;
      fallback.reason = "Reflection error (" + error + "), no remaining steps";
    }
    return fallback;
  }
}

}  // namespace quorvan::agent
