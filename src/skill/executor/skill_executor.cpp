/*
 * Runs one skill by asking the model once and carrying out what it returns. SkillExecutor::execute
 * builds the offered tools and the prompt, makes one chat call, and hands the reply to a per-reply
 * Execution. Tool calls are checked against the skill's allowed tools and the policy manager
 * before they run. A reply that not_relevant_reason accepts becomes a not-relevant outcome; any
 * other text is the answer, unless it holds a fenced code block, which is policy-checked and run
 * in the sandbox. Cancelled is rethrown wherever exceptions are caught, and other exceptions
 * become failed outcomes.
 */
#include "skill/executor/skill_executor.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "config/config_manager.hpp"
#include "llm/llm_client.hpp"
#include "policy/confinement.hpp"
#include "policy/policy_manager.hpp"
#include "policy/program_text.hpp"
#include "skill/executor/execute_prompt.hpp"
#include "skill/executor/tool_call_args.hpp"
#include "skill/executor/tool_result.hpp"
#include "skill/platform.hpp"
#include "skill/sandbox/uv_local_sandbox.hpp"
#include "skill/tools/registry.hpp"
#include "util/debug_trace.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

// Put in front of a retried command as an environment assignment. A command already holding it is
// not retried again, so each call gets at most one retry.
constexpr std::string_view kHttpRetryMarker = "__http_retry__";
constexpr std::string_view kHttpWarning = "Non-fatal HTTP error detected (request failure).";

// Python-like list text for log lines: ['bash', 'read_file'].
std::string name_list(const std::vector<llm::ToolCall>& calls) {
  std::string out = "[";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + calls[i].name + "'";
  }
  return out + "]";
}

bool is_reading_tool(std::string_view tool) {
  return tool == "read_file" || tool == "list_dir";
}

// Only these tools have a path judged by the policy in refusal; any other non-bash built-in passes
// unchecked.
bool is_confined_file_tool(std::string_view tool) {
  return is_reading_tool(tool) || tool == "grep" || tool == "file_create" ||
         tool == "edit_file_by_lines";
}

// The argument naming a file tool's path: grep searches `dir_path` (default
// "." when it searches files, nothing when it searches a given text).
std::optional<ordered_json> file_tool_path_arg(const std::string& tool, const ordered_json& args) {
  if (tool != "grep") {
    auto path = args.find("path");
    if (path == args.end()) return std::nullopt;
    return *path;
  }
  if (args.contains("text") && !args["text"].is_null()) return std::nullopt;
  auto dir = args.find("dir_path");
  if (dir == args.end() || dir->is_null()) return ordered_json(".");
  return *dir;
}

// Whether the skill lets the model call built-in tool `tool`: every tool when
// the skill names none (or names none that exists), else only those named.
bool tool_allowed(const Skill& skill, std::string_view tool) {
  if (skill.allowed_tools.empty()) return true;
  bool names_builtin = false;
  for (const auto& allowed : skill.allowed_tools) {
    if (allowed == tool) return true;
    names_builtin = names_builtin || is_builtin_tool(allowed);
  }
  // Example: ["bash"] admits only bash, while a list holding no built-in name admits every tool.
  return !names_builtin;
}

// The schemas offered for a skill: those named in allowed_tools, in schema
// order, or all of them.
ordered_json offered_tools(const Skill& skill) {
  if (skill.allowed_tools.empty()) return BUILTIN_TOOL_SCHEMAS;
  ordered_json chosen = ordered_json::array();
  for (const auto& schema : BUILTIN_TOOL_SCHEMAS) {
    const std::string name = schema["function"]["name"].get<std::string>();
    for (const auto& allowed : skill.allowed_tools) {
      if (allowed == name) {
        chosen.push_back(schema);
        break;
      }
    }
  }
  // When no listed name matches a schema, all schemas are offered and a warning is logged.
  if (!chosen.empty()) return chosen;
  std::string listed = "[";
  for (std::size_t i = 0; i < skill.allowed_tools.size(); ++i) {
    listed += (i ? ", '" : "'") + skill.allowed_tools[i] + "'";
  }
  QLOG_WARNING("Skill allowed_tools {} matched no tools, falling back to all tools", listed + "]");
  return BUILTIN_TOOL_SCHEMAS;
}

// skills_dir/<name> when that folder exists, else the skill's own folder.
fs::path skill_root(const Skill& skill) {
  std::error_code ec;
  try {
    fs::path candidate = g_config.get_skills_path() / skill.name;
    if (fs::is_directory(candidate, ec)) return candidate;
  } catch (const std::exception&) {
  }
  return fs::path(*skill.source_dir);
}

// Fills only the keys the tool's schema declares and the model left out or set to null. Bash's
// base_dir is the skill's folder, other tools' base_dir is the workspace, and work_dir is the
// workspace for any tool.
void fill_folder_args(ordered_json& args, const std::string& tool, const Skill& skill) {
  std::optional<ordered_json> schema = get_tool_schema(tool);
  if (!schema || !args.is_object()) return;
  const ordered_json& properties = (*schema)["properties"];
  auto missing = [&](const char* key) {
    return properties.contains(key) && (!args.contains(key) || args[key].is_null());
  };
  if (missing("base_dir")) {
    args["base_dir"] =
        tool == "bash" ? skill_root(skill).string() : g_config.get_workspace_dir().string();
  }
  if (missing("work_dir")) args["work_dir"] = g_config.get_workspace_dir().string();
}

// The folder a file tool's path lands in: absolute as given, else joined to
// its base_dir argument, else to the workspace.
fs::path file_tool_target(const std::string& path, const ordered_json& args) {
  fs::path target(path);
  if (target.is_absolute()) return target;
  if (args.contains("base_dir") && args["base_dir"].is_string()) {
    // A relative base_dir is made absolute against the process's current directory.
    return fs::absolute(fs::path(args["base_dir"].get<std::string>())) / target;
  }
  return g_config.get_workspace_dir() / target;
}

constexpr std::string_view kRefusalHint =
    "This call was refused and will be refused again; reach the goal another way.";

// What a refused call asked for, as the model and the agent's loop read it:
// the command of a shell call, the path of a file call.
std::string refused_action(const std::string& tool, const ordered_json& args) {
  // Reports bash's command or a file tool's "path"; grep names its folder dir_path, so a refused
  // grep may report an empty string. The text is cut at 500 code points.
  const char* key = tool == "bash" ? "command" : "path";
  if (args.is_object() && args.contains(key) && args[key].is_string()) {
    return utf8_truncate(args[key].get<std::string>(), 500);
  }
  return "";
}

// The error detail of a refusal: the reason, the tool and what was refused.
ordered_json refusal_detail(const std::string& message, const std::string& tool,
                            const std::string& refused) {
  return ordered_json{
      {"message", message}, {"tool", tool}, {"refused", refused}, {"hint", kRefusalHint}};
}

SkillExecutionOutcome failed_outcome(const Skill& skill, std::string error,
                                     std::optional<ErrorType> type = std::nullopt) {
  SkillExecutionOutcome outcome;
  outcome.success = false;
  outcome.skill_name = skill.name;
  // error_detail is set only when a type is given, so an untyped failure carries just the error
  // text.
  if (type) outcome.error_detail = ordered_json{{"message", error}};
  outcome.error = std::move(error);
  outcome.error_type = type;
  return outcome;
}

// Serves one model reply. It borrows the skill, policy manager and sandbox, which the caller keeps
// alive for the call, and holds its own CancelToken copy.
class Execution {
 public:
  Execution(const Skill& skill, policy::PolicyManager& policy, BaseSandbox& sandbox,
            const CancelToken& cancel)
      : skill_(skill), policy_(policy), sandbox_(sandbox), cancel_(cancel) {
    if (skill.source_dir) skill_dir_ = fs::path(*skill.source_dir);
  }

  SkillExecution run_tool_calls(const std::vector<llm::ToolCall>& calls);
  SkillExecution run_text_answer(const std::string& text);

 private:
  // The refusal of the policy manager for this call, or nullopt.
  std::optional<std::string> refusal(const std::string& tool, const ordered_json& args);
  std::optional<std::string> retry_after_http_error(const ordered_json& args,
                                                    const std::string& result);
  ToolContext context() const { return ToolContext{skill_dir_, cancel_}; }

  const Skill& skill_;
  policy::PolicyManager& policy_;
  BaseSandbox& sandbox_;
  CancelToken cancel_;
  std::optional<fs::path> skill_dir_;
};

// A file tool's path is first resolved to where it lands, and the policy sees only that absolute
// path. An empty path is judged with the raw arguments instead.
std::optional<std::string> Execution::refusal(const std::string& tool, const ordered_json& args) {
  policy::PolicyResult verdict;
  if (tool == "bash") {
    verdict = policy_.check("bash", args);
  } else if (is_confined_file_tool(tool)) {
    const std::optional<ordered_json> path = file_tool_path_arg(tool, args);
    // A path that is not text is refused by the tool itself.
    if (!path || !path->is_string()) return std::nullopt;
    const std::string raw = path->get<std::string>();
    if (raw.empty()) {
      verdict = policy_.check(tool, args);
    } else {
      const fs::path target = file_tool_target(raw, args);
      // grep counts as reading here, though is_reading_tool leaves it out. Writes into the skill
      // folder still go to the policy.
      const bool reading = is_reading_tool(tool) || tool == "grep";
      if (reading && skill_dir_ && is_path_within(target, *skill_dir_)) {
        return std::nullopt;  // the skill's own files may be read
      }
      verdict = policy_.check(tool, ordered_json{{"path", target.string()}});
    }
  } else {
    return std::nullopt;
  }
  if (verdict.allowed) return std::nullopt;
  if (!verdict.reason.empty()) return verdict.reason;
  // Fallback reason when the policy gives none, such as "grep denied by policy".
  return tool == "bash" ? "bash command denied by policy" : tool + " denied by policy";
}

std::optional<std::string> Execution::retry_after_http_error(const ordered_json& args,
                                                             const std::string& result) {
  // Triggers only when bash output mentions "client error" in any case and the command contains
  // "http".
  if (to_lower_ascii(result).find("client error") == std::string::npos) return std::nullopt;
  if (!args.contains("command") || !args["command"].is_string()) return std::nullopt;
  const std::string command = args["command"].get<std::string>();
  if (command.empty() || command.find("http") == std::string::npos ||
      command.find(kHttpRetryMarker) != std::string::npos) {
    return std::nullopt;
  }
  QLOG_INFO("Retrying bash command after HTTP client error");
  ordered_json retry = args;
  // The retried command runs with the same arguments and tool context; only the command text gains
  // the prefix.
  retry["command"] = std::string(kHttpRetryMarker) + "=1 " + command;
  return execute_builtin_tool("bash", retry, std::nullopt, context());
}

// Runs the calls in order and records one entry for each call reached. A policy refusal stops the
// loop, so later calls are neither run nor recorded. A tool failure or exception is recorded and
// the loop goes on, but only the first such failure sets the outcome's error type.
SkillExecution Execution::run_tool_calls(const std::vector<llm::ToolCall>& calls) {
  std::vector<ordered_json> entries;
  std::optional<std::string> blocked;
  ordered_json blocked_detail;
  std::optional<ErrorType> error_type;
  std::optional<ordered_json> error_detail;

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const llm::ToolCall& call = calls[i];
    const std::size_t index = i + 1;
    if (call.name.empty()) {
      // This entry carries no index, unlike the other skip entries.
      entries.push_back({{"skipped", true}, {"reason", "no_tool_name"}});
      continue;
    }
    if (!is_builtin_tool(call.name)) {
      entries.push_back({{"index", index},
                         {"tool", call.name},
                         {"skipped", true},
                         {"reason", "not_builtin_tool"}});
      continue;
    }
    if (!tool_allowed(skill_, call.name)) {
      QLOG_WARNING("Tool call skipped: #{} tool={} is not among the skill's allowed tools", index,
                   call.name);
      entries.push_back({{"index", index},
                         {"tool", call.name},
                         {"skipped", true},
                         {"reason", "tool_not_allowed"}});
      continue;
    }
    ordered_json args = ordered_json::object();
    try {
      // Normalizing, resolving skill-relative paths, filling folders and moving any bash payload
      // to stdin all happen before the policy check, so the policy judges the arguments that will
      // be run.
      args = normalize_tool_args(call.name, call.arguments);
      if (skill_dir_) {
        resolve_skill_paths(args, call.name, *skill_dir_);
        fill_folder_args(args, call.name, skill_);
      }
      if (call.name == "bash") move_payload_to_stdin(args);
      if (auto reason = refusal(call.name, args)) {
        QLOG_WARNING("Tool call blocked by policy: {} -> {}", call.name, *reason);
        blocked = *reason;
        blocked_detail = refusal_detail("Blocked by policy: " + *reason, call.name,
                                        refused_action(call.name, args));
        // Calls after a refused one never run.
        break;
      }
      QLOG_INFO("!Tool call start: #{} tool={} args={}", index, call.name, dump_compact(args));
      if (call.name == "bash") {
        const std::string command = args.value("command", ordered_json("")).is_string()
                                        ? args["command"].get<std::string>()
                                        : "";
        const std::string work_dir = args.contains("work_dir") && args["work_dir"].is_string()
                                         ? args["work_dir"].get<std::string>()
                                         : "";
        log_sandbox_exec(command, work_dir, ordered_json{{"tool", "bash"}});
      }
      ordered_json run_args = args;
      std::string result = execute_builtin_tool(call.name, run_args, std::nullopt, context());
      // The tool may rewrite its arguments; the entry records the arguments after the run.
      args = run_args;
      bool warned = false;
      // A non-fatal HTTP error is either replaced by one retry's output or kept with a warning. A
      // warned result is never classified as a failure.
      if (call.name == "bash" && is_nonfatal_http_error(result)) {
        if (auto retried = retry_after_http_error(args, result)) {
          result = std::move(*retried);
        } else {
          warned = true;
        }
      }
      ordered_json entry = {{"index", index}, {"tool", call.name}, {"args", args}};
      entry["result"] = result;
      if (warned) entry["warning"] = kHttpWarning;
      entries.push_back(std::move(entry));
      // Later failures still get entries, but only the first classified one sets the type and
      // detail.
      if (!warned && !error_type) {
        if (auto failure = classify_tool_result(call.name, result)) {
          error_type = failure->type;
          error_detail = std::move(failure->detail);
          if (call.name == "bash" && *error_type == ErrorType::PERMISSION_DENIED &&
              policy::landlock_abi() >= policy::CONFINEMENT_MIN_ABI) {
            // Denied by the confinement of model-run commands: a refusal the
            // model can answer with another way, not a question for the user.
            error_type = ErrorType::POLICY_BLOCKED;
            error_detail = refusal_detail((*error_detail)["message"].get<std::string>(), "bash",
                                          refused_action("bash", args));
          }
        }
      }
    } catch (const Cancelled&) {
      // Cancelled escapes so the whole execution stops. Other exceptions become an entry with
      // "error" and, if nothing failed before, an INTERNAL_ERROR.
      throw;
    } catch (const std::exception& e) {
      QLOG_WARNING("Tool call failed: #{} tool={} err={}", index, call.name, e.what());
      entries.push_back(
          {{"index", index}, {"tool", call.name}, {"args", args}, {"error", e.what()}});
      if (!error_type) {
        error_type = ErrorType::INTERNAL_ERROR;
        error_detail = ordered_json{{"message", e.what()}};
      }
    }
  }

  SkillExecution execution;
  SkillExecutionOutcome& outcome = execution.outcome;
  outcome.skill_name = skill_.name;
  // The count covers every call the model returned, skipped and unreached ones included. Example:
  // three calls where the first runs and the second is refused print "3 tool call(s)" over a
  // single entry.
  outcome.result = "[Executed " + std::to_string(calls.size()) + " tool call(s)]\n" +
                   dump_pretty(ordered_json(entries));
  outcome.success = !blocked && !error_type;
  // A refusal outranks an earlier tool failure: the type becomes POLICY_BLOCKED and the refusal
  // detail replaces any earlier detail.
  if (blocked) {
    outcome.error = "Blocked by policy: " + *blocked;
    outcome.error_type = ErrorType::POLICY_BLOCKED;
    error_detail = std::move(blocked_detail);
  } else {
    outcome.error_type = error_type;
    if (error_detail && error_detail->contains("message") &&
        (*error_detail)["message"].is_string()) {
      outcome.error = (*error_detail)["message"].get<std::string>();
    }
  }
  outcome.error_detail = error_detail;
  outcome.operation_results = std::move(entries);
  return execution;
}

SkillExecution Execution::run_text_answer(const std::string& text) {
  SkillExecution execution;
  // Only the fenced code that extract_fenced_code finds is run. Text without a block, or with an
  // empty one, is returned as a successful answer.
  std::optional<std::string> code = extract_fenced_code(text);
  if (!code || code->empty()) {
    execution.outcome.success = true;
    execution.outcome.result = text;
    execution.outcome.skill_name = skill_.name;
    return execution;
  }
  // The script is the program Python reads: it is judged by what it hands
  // to a shell, not by its whole text.
  const policy::PolicyResult verdict =
      policy_.check("bash", ordered_json{{"command", "python -"}, {"stdin", *code}});
  if (!verdict.allowed) {
    const std::string reason =
        verdict.reason.empty() ? "python script denied by policy" : verdict.reason;
    QLOG_WARNING("Tool call blocked by policy: {} -> {}", "python", reason);
    execution.outcome =
        failed_outcome(skill_, "Blocked by policy: " + reason, ErrorType::POLICY_BLOCKED);
    // The refused text reported is what the script hands to a shell when python_shell_text finds
    // any, else the script itself, cut at 500.
    std::string handed = policy::python_shell_text(*code);
    execution.outcome.error_detail =
        refusal_detail("Blocked by policy: " + reason, "python",
                       utf8_truncate(handed.empty() ? *code : handed, 500));
    return execution;
  }
  // generated_code is set only for a script that passed the policy, and it stays set when the
  // sandbox run throws.
  execution.generated_code = *code;
  try {
    execution.outcome = sandbox_.run_code(*code, skill_, {}, "", cancel_);
    execution.outcome.skill_name = skill_.name;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // A sandbox exception gives a failure without an error type, unlike the INTERNAL_ERROR of a
    // tool exception.
    execution.outcome = failed_outcome(skill_, std::string("Execution failed: ") + e.what());
  }
  return execution;
}

}  // namespace

// Collaborators that were not supplied are filled in: the sandbox from get_sandbox with this
// cancel token, and a default-built client. The policy manager is a new one owned by this
// executor.
SkillExecutor::SkillExecutor(std::shared_ptr<BaseSandbox> sandbox,
                             std::shared_ptr<llm::LLMClient> llm, const CancelToken& cancel)
    : sandbox_(std::move(sandbox)),
      llm_(std::move(llm)),
      policy_(std::make_unique<policy::PolicyManager>()) {
  if (!sandbox_) sandbox_ = get_sandbox(cancel);
  if (!llm_) llm_ = std::make_shared<llm::LLMClient>();
}

SkillExecutor::~SkillExecutor() = default;

SkillExecution SkillExecutor::execute(const Skill& skill, const std::string& query,
                                      const ordered_json& params, const CancelToken& cancel) {
  log_skill_exec(skill.name, query, "start");
  // The destructor logs the end on every way out, including returns from the catch blocks and a
  // Cancelled passing through.
  struct EndTrace {
    const Skill& skill;
    const std::string& query;
    ~EndTrace() { log_skill_exec(skill.name, query, "end"); }
  } end_trace{skill, query};

  ordered_json tools;
  ordered_json messages;
  try {
    tools = offered_tools(skill);
    messages = ordered_json::array(
        {{{"role", "user"}, {"content", build_execute_prompt(skill, query, params)}}});
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    QLOG_ERROR("Skill execution could not be prepared: {}", e.what());
    // Preparation failures, such as building the prompt, become an INTERNAL_ERROR outcome with an
    // empty second member.
    return {failed_outcome(skill, e.what(), ErrorType::INTERNAL_ERROR), ""};
  }

  llm::ChatOptions options;
  options.tools = tools;
  // One chat round only: the reply is acted on directly and tool results are not sent back to the
  // model. An exception from this call is outside the try blocks and leaves execute as thrown.
  const llm::LLMResponse response = llm_->async_chat(messages, options, cancel);

  Execution execution(skill, *policy_, *sandbox_, cancel);
  try {
    // Tool calls take precedence over any text in the same reply.
    if (response.has_tool_calls()) {
      QLOG_INFO("LLM returned tool calls: count={}, tools={}", response.tool_calls.size(),
                name_list(response.tool_calls));
      return execution.run_tool_calls(response.tool_calls);
    }
    const std::string text = response.text();
    QLOG_INFO("LLM returned no tool calls. finish_reason={}, content_preview={}",
              response.finish_reason.value_or("None"), utf8_truncate(text, 200));
    // A not-relevant reply is a failure without an error type: its reason goes in error, the
    // result is empty and not_relevant is set.
    if (auto reason = not_relevant_reason(text)) {
      SkillExecution result;
      result.outcome.success = false;
      result.outcome.result = "";
      result.outcome.error = *reason;
      result.outcome.not_relevant = true;
      result.outcome.skill_name = skill.name;
      return result;
    }
    return execution.run_text_answer(text);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    QLOG_ERROR("Skill execution failed: {}", e.what());
    return {failed_outcome(skill, e.what(), ErrorType::INTERNAL_ERROR), ""};
  }
}

}  // namespace quorvan::skill
