/*
 * Turns the user's message into an IntentResult through one model call. recognize_intent builds
 * the prompt from the context manager's history summary and build_session_block. It then reads the
 * answer with extract_json and intent_from_json, which rely on parse_intent_mode and read_boolean
 * for lenient field reading. Two catch layers both fall back to the agentic mode with the raw
 * message: the inner one for a malformed answer, the outer one for any other failure except
 * cancellation.
 */
#include "agent/phases/intent.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <vector>

#include "agent/phases/extract_json.hpp"
#include "prompts/prompts.hpp"
#include "util/debug_trace.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::agent {
namespace {

constexpr std::size_t kGoalChars = 150;
constexpr std::size_t kRecentActions = 3;

// Matched exactly after to_lower_ascii, so "YES" and "On" count but " yes" with a space does not.
constexpr std::array<std::string_view, 6> kTrueTexts = {"true", "yes", "on", "t", "y", "1"};
constexpr std::array<std::string_view, 6> kFalseTexts = {"false", "no", "off", "f", "n", "0"};

}  // namespace

std::string_view to_string(IntentMode mode) {
  switch (mode) {
    case IntentMode::DIRECT:
      return "direct";
    case IntentMode::AGENTIC:
      return "agentic";
    case IntentMode::INTERRUPT:
      return "interrupt";
  }
  // Reached only for a value outside the three enumerators; it falls back like every other unknown
  // mode.
  return "agentic";
}

std::optional<IntentMode> parse_intent_mode(std::string_view text) {
  // Parsing goes through to_string, so both directions share one spelling. The match is
  // case-sensitive: "Direct" gives nullopt, which intent_from_json turns into agentic.
  for (auto mode : {IntentMode::DIRECT, IntentMode::AGENTIC, IntentMode::INTERRUPT}) {
    if (text == to_string(mode)) return mode;
  }
  return std::nullopt;
}

std::optional<bool> read_boolean(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double number = value.get<double>();
    // Only exactly 1 and 0 count. An integer 1 reads as 1.0 and matches, while 2 or 0.5 give
    // nullopt, which intent_from_json reports as an error.
    if (number == 1.0) return true;
    if (number == 0.0) return false;
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string text = to_lower_ascii(value.get<std::string>());
    if (std::find(kTrueTexts.begin(), kTrueTexts.end(), text) != kTrueTexts.end()) return true;
    if (std::find(kFalseTexts.begin(), kFalseTexts.end(), text) != kFalseTexts.end()) return false;
  }
  return std::nullopt;
}

IntentResult intent_from_json(const ordered_json& data) {
  if (!data.is_object()) throw std::invalid_argument("intent: must be an object");
  IntentResult result;
  // A mode that is not a text, such as 1, is ignored and keeps AGENTIC; unlike "task", it never
  // throws.
  if (auto it = data.find("mode"); it != data.end() && it->is_string()) {
    result.mode = parse_intent_mode(it->get<std::string>()).value_or(IntentMode::AGENTIC);
  }
  auto task = data.find("task");
  if (task == data.end()) throw std::invalid_argument("task: field required");
  if (!task->is_string()) throw std::invalid_argument("task: must be a text");
  result.task = task->get<std::string>();
  // A present key is checked even when its value is null. Null reads as nullopt, so it throws
  // rather than keeping false.
  if (auto it = data.find("intent_shifted"); it != data.end()) {
    auto shifted = read_boolean(*it);
    if (!shifted) throw std::invalid_argument("intent_shifted: must be a boolean");
    result.intent_shifted = *shifted;
  }
  return result;
}

std::string build_session_block(const SessionContext* session, const std::string& user_message) {
  if (session == nullptr) return "- No active session context";
  std::vector<std::string> lines;
  // The goal line is dropped when it matches the message after trimming. For example, goal "fix
  // build" and message " fix build\n" give no goal line.
  if (!session->session_goal.empty() &&
      strip_whitespace(session->session_goal) != strip_whitespace(user_message)) {
    lines.push_back("- Current session goal: " + utf8_truncate(session->session_goal, kGoalChars));
  }
  const auto& actions = session->action_history;
  if (!actions.empty()) {
    // With 5 actions whose last three are success, failure, success, the line reads "5 total, last
    // 3 steps had 2 successes". With 2 actions, recent is 2.
    const std::size_t recent = std::min(kRecentActions, actions.size());
    const auto successes = std::count_if(actions.end() - static_cast<std::ptrdiff_t>(recent),
                                         actions.end(), [](const auto& a) { return a.success; });
    lines.push_back("- Actions so far: " + std::to_string(actions.size()) + " total, last " +
                    std::to_string(recent) + " steps had " + std::to_string(successes) +
                    " successes");
  }
  if (session->plan_step_count() > 0) {
    lines.push_back("- Active task plan: " + std::to_string(session->plan_step_count()) +
                    " steps defined");
  }
  // Added unconditionally, so a session record always yields at least one line.
  lines.push_back(std::string("- Multi-step task running: ") +
                  (session->has_active_plan() ? "YES" : "no"));
  std::string block;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) block += '\n';
    block += lines[i];
  }
  return block;
}

IntentResult recognize_intent(const std::string& user_message,
                              const std::optional<ordered_json>& history, llm::LLMClient& client,
                              const context::ContextManager& context_manager,
                              const SessionContext* session, const AgentConfig* params,
                              const CancelToken& cancel) {
  // Used when params is null, so the summary limits always have values.
  const AgentConfig defaults;
  const AgentConfig& config = params ? *params : defaults;
  try {
    const std::string summary = context_manager.build_history_summary(
        history.value_or(ordered_json::array()), config.history_summary_max_rounds,
        config.history_summary_max_tokens);
    const std::string prompt = prompts::fill_template(
        prompts::INTENT_PROMPT, {{"user_message", user_message},
                                 {"history_summary", summary},
                                 {"session_context", build_session_block(session, user_message)}});
    QTRACE(log_agent_phase("INTENT_LLM_CALL", session ? session->session_id : "unknown",
                           "prompt_len=" + std::to_string(utf8_length(prompt))));
    const ordered_json messages = ordered_json::array({{{"role", "user"}, {"content", prompt}}});
    const llm::LLMResponse response = client.async_chat(messages, {}, cancel);
    IntentResult result;
    try {
      // A failure here is only about the answer's shape, and it returns the untouched user_message
      // rather than any partly read task.
      result = intent_from_json(extract_json(strip_whitespace(response.text())));
    } catch (const std::exception& e) {
      // Only the answer's form: noted in the log file, not on the terminal.
      QLOG_INFO("Intent recognition: the model did not answer in JSON, defaulting to agentic: {}",
                e.what());
      return IntentResult{IntentMode::AGENTIC, user_message, false};
    }
    QTRACE(log_agent_phase("INTENT_RESULT", "",
                           "mode=" + std::string(to_string(result.mode)) +
                               ", task=" + utf8_truncate(result.task, 60)));
    return result;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Failures from the history summary, template filling or the model call end here, then fall
    // through to the default below.
    QLOG_WARNING("Intent recognition failed, defaulting to agentic: {}", e.what());
  }
  return IntentResult{IntentMode::AGENTIC, user_message, false};
}

}  // namespace quorvan::agent
