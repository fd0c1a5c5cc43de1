// The execution error policy: a fixed matrix from the error category of a
// failed skill execution to the action the agent takes next. A refusal
// (policy_blocked) is auto_fix: the model hears the reason and may take
// another way; the agent ends the run when the same refusal comes back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "skill/skill.hpp"
#include "util/json_util.hpp"

namespace quorvan::skill {

enum class ErrorAction { ABORT, RETRY, AUTO_FIX, PROMPT_USER };

// "abort", "retry", "auto_fix", "prompt_user".
std::string_view to_string(ErrorAction action);

struct ErrorPolicyDecision {
  ErrorAction action;
  std::string reason;
  ordered_json detail;  // an object (empty when the diagnostics held none)
};

class ErrorPolicy {
 public:
  // The matrix entry for one category.
  static ErrorAction action_for(ErrorType type);

  // No decision for a success, absent diagnostics, or a missing or unknown
  // "error_type". Otherwise the matrix action; the reason is the detail's
  // "message", else `fallback_error`, else the error type's value.
  static std::optional<ErrorPolicyDecision> decide_from_diagnostics(
      const ordered_json* diagnostics, bool success,
      const std::optional<std::string>& fallback_error = std::nullopt);
};

}  // namespace quorvan::skill
