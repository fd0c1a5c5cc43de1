// The records every skill module works on: one skill loaded from its folder
// (`Skill`), its execution mode, the categories of a failed execution and the
// executor's internal result.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::skill {

enum class ExecutionMode { KNOWLEDGE, PLAYBOOK };

// "knowledge" / "playbook".
std::string_view to_string(ExecutionMode mode);
std::optional<ExecutionMode> parse_execution_mode(std::string_view text);

enum class ErrorType {
  INPUT_REQUIRED,
  INPUT_INVALID,
  RESOURCE_MISSING,
  PERMISSION_DENIED,
  TIMEOUT,
  DEPENDENCY_ERROR,
  EXECUTION_ERROR,
  POLICY_BLOCKED,
  ENVIRONMENT_ERROR,
  UNAVAILABLE,
  INTERNAL_ERROR,
};

// The text values ("input_required", ..., "internal_error").
std::string_view to_string(ErrorType type);
std::optional<ErrorType> parse_error_type(std::string_view text);

struct Skill {
  std::string name;
  std::string description;
  // The full SKILL.md text (front matter included), or program code for a
  // skill created from code.
  std::string content;
  std::vector<std::string> dependencies;
  int version = 0;
  std::map<std::string, std::string> files;       // script file name -> text
  std::map<std::string, std::string> references;  // reference file name -> text
  std::optional<std::string> source_dir;
  std::optional<ExecutionMode> execution_mode;
  std::optional<std::string> entry_script;
  std::vector<std::string> required_keys;
  std::optional<ordered_json> parameters;  // a JSON-Schema object when set
  std::vector<std::string> allowed_tools;

  // The explicit mode when set; otherwise whether `source_dir` holds, at any
  // depth, a regular file other than its top-level SKILL.md whose own name
  // does not begin with ".".
  bool is_playbook() const;

  // The text of the level-two section "## Answer rules" of `content` (up to
  // the next level-two heading, code blocks kept whole), trimmed; nullopt when
  // there is none. These rules are for the answer written after the skill
  // ran (citations, units), so they travel with the skill's result to the
  // model that writes it.
  std::optional<std::string> answer_rules() const;

  // name (with "_" as blanks) | description | content | "dependencies: ..."
  std::string to_embedding_text() const;
};

// The marker a model's answer begins with when the skill does not fit the
// request; it stays at the start of the failed execution's summary.
inline constexpr std::string_view NOT_RELEVANT_MARKER = "[NOT_RELEVANT]";

struct SkillExecutionOutcome {
  bool success = false;
  ordered_json result;  // null when absent
  std::optional<std::string> error;
  std::optional<ErrorType> error_type;
  std::optional<ordered_json> error_detail;  // an object: "message", "tool", "deps", ...
  // Something the caller should see although the execution succeeded (a
  // script that exited 0 but wrote to standard error).
  std::optional<std::string> warning;
  // The model answered that the skill does not fit the request ("error"
  // holds its reason); the agent leaves the skill aside for the run.
  bool not_relevant = false;
  std::string skill_name;
  std::vector<std::string> artifacts;
  std::optional<std::vector<ordered_json>> operation_results;
};

}  // namespace quorvan::skill
