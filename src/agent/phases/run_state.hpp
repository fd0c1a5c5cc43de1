// The state of one plan-route run, and the small helpers the orchestrator and
// the plan execution loop share for naming skills and shaping tool calls.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_config.hpp"
#include "agent/phases/plan.hpp"
#include "llm/llm_types.hpp"
#include "util/json_util.hpp"

namespace quorvan::agent {

struct AgentRunState {
  AgentConfig config;
  std::optional<TaskPlan> task_plan;
  std::size_t current_plan_step_idx = 0;
  int replan_count = 0;
  std::vector<std::string> step_accumulated_results;
  std::set<std::string> blocked_skills;
  std::optional<std::string> explicit_skill_name;
  bool explicit_skill_retry_done = false;
  int execute_failures = 0;
  std::string last_execute_error;
  // The refused action of the latest execute_skill result (skill, tool and
  // what was refused), empty when that result was not a refusal.
  std::string last_refusal;
  // Skill name -> the rules its SKILL.md sets for the final answer, from
  // each skill that ran successfully in this run.
  std::map<std::string, std::string> answer_rules;
  ordered_json messages = ordered_json::array();

  // execute_failures has reached max_consecutive_exec_failures.
  bool should_stop_for_failures() const;
  // The step at the current index; null without a plan or past its end.
  const PlanStep* current_plan_step() const;
  // The steps after the current one.
  std::vector<PlanStep> remaining_plan_steps() const;
  void advance_plan_step();
  void reset_for_replan(TaskPlan new_plan);
  bool can_replan() const;
};

// Trimmed, lower case, "-" and " " replaced by "_".
std::string normalize_skill_name(const std::string& name);

// The names of the local skills in listing order; may throw.
using SkillLister = std::function<std::vector<std::string>()>;

// The first listed skill whose normalised name occurs in the normalised
// message (the skill's own name is returned); nullopt when none, when the
// message normalises to nothing or when listing fails.
std::optional<std::string> extract_explicit_skill_name(const std::string& user_message,
                                                       const SkillLister& list_skills);

// Whether an execute_skill call may run without a search first: both the
// trimmed skill_name and the trimmed top-level request are non-empty, and the
// message names the skill (or mentions "skill_name").
bool can_direct_execute_skill(const std::string& user_message, const ordered_json& arguments);

// {"id", "type": "function", "function": {"name", "arguments": JSON text}}.
ordered_json skill_call_to_openai_payload(const llm::ToolCall& call);

}  // namespace quorvan::agent
