// The prompts room owns the texts sent to models (templates only, no logic beyond filling
// placeholders). It may use util only, so every room above can include it.
//
// The texts the agent sends to the model (system-prompt sections, phase
// prompts, injected system messages) and the closing texts shown when a run
// stops early. A placeholder is a name in braces such as {user_message};
// every other brace is literal.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvan::prompts {

extern const std::string_view AGENT_IDENTITY_OPENING;
extern const std::string_view WORKSPACE_PATHS_NOTE;  // {workspace_path}
extern const std::string_view EXECUTION_CONSTRAINTS_SECTION;
extern const std::string_view IMPORTANT_DIRECT_REPLY;
// {identity_opening} {current_time} {current_year} {runtime}
// {workspace_paths_note} {execution_constraints} {important_direct_reply}
extern const std::string_view IDENTITY_SECTION;
extern const std::string_view PROTOCOL_AND_FORMAT;
extern const std::string_view BUILTIN_TOOLS_SECTION;  // used as it stands
extern const std::string_view SKILLS_SECTION;         // {skills_summary}
extern const std::string_view INTENT_PROMPT;  // {user_message} {history_summary} {session_context}
// {current_datetime} {current_year} {goal} {context}
extern const std::string_view PLAN_GENERATION_PROMPT;
// {plan} {current_step} {step_result} {remaining_steps}
extern const std::string_view REFLECTION_PROMPT;
extern const std::string_view SUMMARIZE_CONVERSATION_PROMPT;  // {max_tokens} {context}
extern const std::string_view STEP_GOAL_HINT;        // {step_id} {action} {expected_output}
extern const std::string_view STEP_COMPLETED_MSG;    // {step_id} {results}
extern const std::string_view STEP_REFLECTION_HINT;  // {reason}
extern const std::string_view FINALIZE_INSTRUCTION;
// A skill's own rules for the final answer, before FINALIZE_INSTRUCTION.
extern const std::string_view SKILL_ANSWER_RULES;          // {skill_name} {rules}
extern const std::string_view SKILL_CHECK_HINT_MSG;        // {reason}
extern const std::string_view EXEC_FAILURES_EXCEEDED_MSG;  // {last_error}
extern const std::string_view MAX_ITERATIONS_MSG;
extern const std::string_view ERROR_POLICY_MSG;  // {action} {reason}

using Substitutions = std::vector<std::pair<std::string, std::string>>;

// Replaces every {name} of `values` in `tmpl` in one left-to-right pass:
// substituted text is never scanned again, and braces that do not form a
// listed placeholder stay as they are.
std::string fill_template(std::string_view tmpl, const Substitutions& values);

}  // namespace quorvan::prompts
