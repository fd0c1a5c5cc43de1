// The agent's in-memory record of one session: the workspace environment,
// the session goal, the current plan and the tool calls made so far. It feeds
// the system prompt, the intent prompt and the session's stored description.
// Lengths are counted in characters (code points). Not locked: one session's
// record is used by one run at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::context {

struct EnvironmentSnapshot {
  std::string cwd;                           // the workspace folder; empty when unknown
  std::optional<std::string> git_branch;     // when the workspace is a git working tree
  std::vector<std::string> git_dirty_files;  // first 10 lines of the short git status
  std::string project_type;                  // "python", "node", ... or empty

  // A snapshot of the configured workspace (paths.workspace_dir). Runs git
  // twice with a 5-second time-out each; every git failure leaves the git
  // fields empty. An unloaded configuration gives an empty snapshot. When
  // `cancel` fires, git is killed and Cancelled thrown.
  static EnvironmentSnapshot capture(const CancelToken& cancel = {});
  // The same for a given folder.
  static EnvironmentSnapshot capture_at(const std::filesystem::path& workspace,
                                        const CancelToken& cancel = {});
};

struct ActionRecord {
  std::string tool_name;
  std::string skill_name;      // the skill_name argument of "execute_skill"
  std::string result_summary;  // the result, cut to 197 characters + "..." past 200
  bool success = true;         // false when dispatching the call failed

  static ActionRecord from_tool_call(const std::string& tool_name, const json& arguments,
                                     const std::string& result, bool success = true);
};

class SessionContext {
 public:
  explicit SessionContext(std::string session_id, EnvironmentSnapshot environment = {})
      : session_id(std::move(session_id)), environment(std::move(environment)) {}

  std::string session_id;
  EnvironmentSnapshot environment;
  std::string session_goal;
  std::vector<ActionRecord> action_history;
  int turn_count = 0;

  // Replaces the plan ("Step {step_id}: {action}" texts); all steps pending.
  void set_plan(std::vector<std::string> steps);
  // Marks step `index` (from 0) done; an index outside the plan is ignored.
  void mark_step_done(std::size_t index);
  bool has_active_plan() const;
  std::size_t plan_step_count() const { return plan_steps_.size(); }
  const std::vector<std::string>& plan_steps() const { return plan_steps_; }
  const std::vector<std::string>& plan_statuses() const { return plan_statuses_; }

  // Counts the message; the first one sets the goal (trimmed, cut to 197
  // characters + "..." past 200).
  void update_goal(const std::string& user_message);
  void add_action(ActionRecord action);

  // The "## Session State" section closing the system prompt.
  std::string to_prompt_section() const;
  // One line for the session's stored description, or "Empty session".
  std::string to_summary() const;

 private:
  std::vector<std::string> plan_steps_;
  std::vector<std::string> plan_statuses_;
};

}  // namespace quorvan::context
