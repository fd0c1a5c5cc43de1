/*
 * Gathers the session state rendered into the system prompt. EnvironmentSnapshot records the
 * workspace folder, its git branch and up to ten status lines, gathered by running git with a
 * timeout, and a project type taken from the first marker file found. SessionContext keeps the
 * goal set from the first user turn, an optional plan with a status string per step, and the
 * ActionRecords built from tool calls. to_prompt_section renders all of it as a Markdown block,
 * and to_summary gives a one-line digest. mark_step_done only touches steps that set_plan has
 * already created.
 */
#include "context/session_context.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "config/config_manager.hpp"
#include "util/subprocess.hpp"
#include "util/utf8.hpp"

namespace quorvan::context {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds kGitTimeout{5};
// Status lines past the tenth are dropped at capture, so the "uncommitted changes" count in the
// prompt never exceeds 10.
constexpr std::size_t kMaxDirtyFiles = 10;
constexpr std::size_t kRecentActions = 5;
constexpr std::size_t kActionSummaryChars = 80;
constexpr std::size_t kGoalSummaryChars = 100;
constexpr std::size_t kMaxSummarySkills = 5;

// Checked in array order and the first existing marker wins: a folder with both pyproject.toml and
// package.json is "python".
constexpr std::array<std::pair<const char*, const char*>, 10> kProjectMarkers{{
    {"pyproject.toml", "python"},
    {"setup.py", "python"},
    {"requirements.txt", "python"},
    {"package.json", "node"},
    {"Cargo.toml", "rust"},
    {"go.mod", "go"},
    {"pom.xml", "java"},
    {"build.gradle", "java"},
    {"Gemfile", "ruby"},
    {"composer.json", "php"},
}};

std::string trim(std::string_view text) {
  return trim_ascii(text);
}

// Texts longer than 200 characters become their first 197 and "...".
std::string shorten(const std::string& text) {
  if (utf8_length(text) <= 200) return text;
  return utf8_truncate(text, 197) + "...";
}

// Running while start <= size also handles the piece after the last newline. Example: "a\n\n b\n"
// visits "a", "", " b" and "" and returns ["a", "b"]; start then passes the size and the loop
// ends.
std::vector<std::string> non_empty_trimmed_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// nullopt when git could not start or timed out.
std::optional<SubprocessResult> run_git(const fs::path& workspace,
                                        const std::vector<std::string>& args,
                                        const CancelToken& cancel) {
  // A timeout or a failed start becomes nullopt. A non-zero exit is still returned, and callers
  // check exit_code themselves.
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  SubprocessOptions options;
  options.cwd = workspace;
  options.timeout = kGitTimeout;
  options.cancel = cancel;
  try {
    auto result = run_subprocess(argv, options);
    if (result.timed_out) return std::nullopt;
    return result;
  } catch (const SubprocessError&) {
    return std::nullopt;
  }
}

// False only when git could not find a repository from `workspace`: no
// GIT_DIR in the environment and no ".git" (or bare repository) in the folder
// or any folder above it. Spares two child processes outside repositories.
bool may_be_in_git_repository(const fs::path& workspace) {
  // With GIT_DIR set, git may find a repository anywhere, so the check defers to git.
  if (std::getenv("GIT_DIR") != nullptr) return true;
  std::error_code ec;
  fs::path dir = fs::absolute(workspace, ec);
  if (ec) return true;
  for (;;) {
    if (fs::exists(dir / ".git", ec)) return true;
    // A HEAD file next to an objects folder is how a bare repository is recognised.
    if (fs::is_regular_file(dir / "HEAD", ec) && fs::is_directory(dir / "objects", ec)) return true;
    // Only the root has no relative part, so the walk ends after checking it: /home/u/w checks
    // /home/u/w, /home/u, /home and /.
    if (!dir.has_relative_path()) return false;
    dir = dir.parent_path();
  }
}

}  // namespace

// A workspace that cannot be resolved gives an empty snapshot instead of propagating the
// exception.
EnvironmentSnapshot EnvironmentSnapshot::capture(const CancelToken& cancel) {
  fs::path workspace;
  try {
    workspace = g_config.get_workspace_dir();
  } catch (const std::exception&) {
    return {};
  }
  return capture_at(workspace, cancel);
}

EnvironmentSnapshot EnvironmentSnapshot::capture_at(const fs::path& workspace,
                                                    const CancelToken& cancel) {
  EnvironmentSnapshot snapshot;
  snapshot.cwd = workspace.string();
  if (workspace.empty()) return snapshot;

  auto branch = may_be_in_git_repository(workspace)
                    ? run_git(workspace, {"rev-parse", "--abbrev-ref", "HEAD"}, cancel)
                    : std::nullopt;
  // Status is only asked after the branch query succeeds. If the status query fails, the branch is
  // kept and the dirty list stays empty.
  if (branch && branch->exit_code == 0) {
    snapshot.git_branch = trim(branch->stdout_text);
    if (auto status = run_git(workspace, {"status", "--porcelain"}, cancel);
        status && status->exit_code == 0) {
      auto lines = non_empty_trimmed_lines(status->stdout_text);
      if (lines.size() > kMaxDirtyFiles) lines.resize(kMaxDirtyFiles);
      snapshot.git_dirty_files = std::move(lines);
    }
  }

  // exists with an error code returns false on failure, so an unreadable marker counts as absent.
  std::error_code ec;
  for (const auto& [marker, type] : kProjectMarkers) {
    if (fs::exists(workspace / marker, ec)) {
      snapshot.project_type = type;
      break;
    }
  }
  return snapshot;
}

// skill_name is filled only for execute_skill calls that carry a string skill_name; otherwise it
// stays empty, and the prompt falls back to tool_name. The result is shortened to at most 200
// characters.
ActionRecord ActionRecord::from_tool_call(const std::string& tool_name, const json& arguments,
                                          const std::string& result, bool success) {
  ActionRecord record;
  record.tool_name = tool_name;
  if (tool_name == "execute_skill" && arguments.is_object()) {
    auto it = arguments.find("skill_name");
    if (it != arguments.end() && it->is_string()) record.skill_name = it->get<std::string>();
  }
  record.result_summary = shorten(result);
  record.success = success;
  return record;
}

// Replaces any earlier plan and resets every step to "pending", one status per step.
void SessionContext::set_plan(std::vector<std::string> steps) {
  plan_statuses_.assign(steps.size(), "pending");
  plan_steps_ = std::move(steps);
}

// An out-of-range index is ignored.
void SessionContext::mark_step_done(std::size_t index) {
  if (index < plan_statuses_.size()) plan_statuses_[index] = "done";
}

// Active while any step is pending, so an empty or fully done plan is not active.
bool SessionContext::has_active_plan() const {
  return std::find(plan_statuses_.begin(), plan_statuses_.end(), "pending") != plan_statuses_.end();
}

// Every call counts a turn, but only the first sets the goal; later messages never replace it.
void SessionContext::update_goal(const std::string& user_message) {
  ++turn_count;
  if (turn_count == 1) session_goal = shorten(trim(user_message));
}

void SessionContext::add_action(ActionRecord action) {
  action_history.push_back(std::move(action));
}

// Each optional part is omitted when empty, and an empty line separates the goal, plan and action
// parts. The dirty count is the captured count, capped at kMaxDirtyFiles.
std::string SessionContext::to_prompt_section() const {
  std::vector<std::string> lines{"## Session State"};
  if (!environment.cwd.empty()) lines.push_back("Working directory: " + environment.cwd);
  if (!environment.project_type.empty())
    lines.push_back("Project type: " + environment.project_type);
  if (environment.git_branch) {
    std::string line = "Git branch: " + *environment.git_branch;
    if (!environment.git_dirty_files.empty()) {
      line += " (" + std::to_string(environment.git_dirty_files.size()) + " uncommitted changes)";
    }
    lines.push_back(std::move(line));
  }
  if (!session_goal.empty()) {
    lines.emplace_back();
    lines.push_back("Current goal: " + session_goal);
  }
  if (!plan_steps_.empty()) {
    lines.emplace_back();
    lines.emplace_back("Task plan:");
    for (std::size_t i = 0; i < plan_steps_.size(); ++i) {
      const bool done = i < plan_statuses_.size() && plan_statuses_[i] == "done";
      lines.push_back(std::string("  ") + (done ? "[x]" : "[ ]") + " " + plan_steps_[i]);
    }
  }
  if (!action_history.empty()) {
    lines.emplace_back();
    lines.push_back("Recent actions (" + std::to_string(action_history.size()) + " total):");
    // Only the last five are listed, while the heading counts all: with 8 actions, first is 3 and
    // actions 3 to 7 are shown.
    const std::size_t first =
        action_history.size() > kRecentActions ? action_history.size() - kRecentActions : 0;
    for (std::size_t i = first; i < action_history.size(); ++i) {
      const ActionRecord& a = action_history[i];
      const std::string& name = a.skill_name.empty() ? a.tool_name : a.skill_name;
      // The summary, already at most 200 characters, is cut again to 80 here.
      lines.push_back("  - " + name + ": " + (a.success ? "OK" : "FAIL") + " \u2014 " +
                      utf8_truncate(a.result_summary, kActionSummaryChars));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Example: goal "fix build" and actions git OK, git FAIL, shell OK give "fix build | Skills: git,
// shell | Actions: 2/3 succeeded". Actions without a skill_name count toward Actions but are not
// listed under Skills.
std::string SessionContext::to_summary() const {
  std::vector<std::string> parts;
  if (!session_goal.empty()) parts.push_back(utf8_truncate(session_goal, kGoalSummaryChars));

  // The first five distinct skills, in the order they were first used.
  std::vector<std::string> skills;
  for (const ActionRecord& a : action_history) {
    if (a.skill_name.empty() ||
        std::find(skills.begin(), skills.end(), a.skill_name) != skills.end()) {
      continue;
    }
    skills.push_back(a.skill_name);
    if (skills.size() == kMaxSummarySkills) break;
  }
  if (!skills.empty()) {
    std::string line = "Skills: ";
    for (std::size_t i = 0; i < skills.size(); ++i) line += (i ? ", " : "") + skills[i];
    parts.push_back(std::move(line));
  }
  if (!action_history.empty()) {
    const auto ok = std::count_if(action_history.begin(), action_history.end(),
                                  [](const ActionRecord& a) { return a.success; });
    parts.push_back("Actions: " + std::to_string(ok) + "/" + std::to_string(action_history.size()) +
                    " succeeded");
  }
  // With no goal and no actions, a fixed text is returned rather than "".
  if (parts.empty()) return "Empty session";
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " | " : "") + parts[i];
  return out;
}

}  // namespace quorvan::context
