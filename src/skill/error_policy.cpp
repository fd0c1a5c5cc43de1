/*
 * Maps each error category of a failed execution to the agent's next action, and turns a failed
 * run's diagnostics object into a decision. decide_from_diagnostics reads "error_type" and takes
 * the action from action_for. It builds the reason from the detail's message and falls back twice
 * when that is missing.
 */
#include "skill/error_policy.hpp"

namespace quorvan::skill {

std::string_view to_string(ErrorAction action) {
  switch (action) {
    case ErrorAction::ABORT:
      return "abort";
    case ErrorAction::RETRY:
      return "retry";
    case ErrorAction::AUTO_FIX:
      return "auto_fix";
    case ErrorAction::PROMPT_USER:
      return "prompt_user";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer, which
  // then reads as "abort".
  return "abort";
}

ErrorAction ErrorPolicy::action_for(ErrorType type) {
  switch (type) {
    case ErrorType::INPUT_REQUIRED:
    case ErrorType::PERMISSION_DENIED:
    case ErrorType::ENVIRONMENT_ERROR:
      return ErrorAction::PROMPT_USER;
    case ErrorType::INPUT_INVALID:
    case ErrorType::RESOURCE_MISSING:
    case ErrorType::DEPENDENCY_ERROR:
    case ErrorType::EXECUTION_ERROR:
    case ErrorType::POLICY_BLOCKED:  // the agent ends the run when it comes back in a row
      return ErrorAction::AUTO_FIX;
    case ErrorType::TIMEOUT:
    case ErrorType::UNAVAILABLE:
      return ErrorAction::RETRY;
    case ErrorType::INTERNAL_ERROR:
      return ErrorAction::ABORT;
  }
  // As in to_string, a value outside the listed categories ends the run rather than being retried.
  return ErrorAction::ABORT;
}

std::optional<ErrorPolicyDecision> ErrorPolicy::decide_from_diagnostics(
    const ordered_json* diagnostics, bool success,
    const std::optional<std::string>& fallback_error) {
  // A success never yields a decision, even when its diagnostics still carry an error_type.
  if (success || !diagnostics || !diagnostics->is_object()) return std::nullopt;
  auto it = diagnostics->find("error_type");
  if (it == diagnostics->end() || !it->is_string()) return std::nullopt;
  auto type = parse_error_type(it->get<std::string>());
  if (!type) return std::nullopt;

  ordered_json detail = ordered_json::object();
  if (auto d = diagnostics->find("error_detail"); d != diagnostics->end() && d->is_object()) {
    // An error_detail that is not an object is dropped, so the decision's detail is an object in
    // every case.
    detail = *d;
  }
  std::string reason;
  if (auto m = detail.find("message"); m != detail.end() && m->is_string()) {
    reason = m->get<std::string>();
  }
  // An empty message counts as absent, so an empty fallback string also falls through to the
  // category's text.
  if (reason.empty() && fallback_error) reason = *fallback_error;
  if (reason.empty()) reason = std::string(to_string(*type));
  return ErrorPolicyDecision{action_for(*type), std::move(reason), std::move(detail)};
}

}  // namespace quorvan::skill
