/*
 * Drives an agent run through its task plan until the plan ends, a limit trips, the error policy
 * stops it or the final answer streams out. PlanRun holds the request and the shared
 * AgentRunState; run gives each plan step up to max_react_per_step model-and-tool iterations, then
 * reflect decides whether to finalize, replan or move on. Tool results enter the conversation
 * through the context manager when one is given. Skill results update failure counts, blocked
 * skills and answer rules that later iterations and the final answer read.
 */
#include "agent/phases/execution_loop.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "agent/emission.hpp"
#include "agent/phases/reflection.hpp"
#include "agent/tool_schemas.hpp"
#include "context/context_manager.hpp"
#include "context/session_context.hpp"
#include "context/tool_images.hpp"
#include "llm/convenience.hpp"
#include "llm/llm_client.hpp"
#include "prompts/prompts.hpp"
#include "skill/error_policy.hpp"
#include "skill/mcp_tools.hpp"
#include "util/debug_trace.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::agent {

// After strip_whitespace, each run of spaces and tabs collapses to one space while newlines stay;
// for example "  a \t b\n c " becomes "a b\n c".
std::string display_text(const std::string& text) {
  const std::string trimmed = strip_whitespace(text);
  std::string out;
  out.reserve(trimmed.size());
  bool in_blank = false;
  for (char c : trimmed) {
    if (c == ' ' || c == '\t') {
      if (!in_blank) out.push_back(' ');
      in_blank = true;
    } else {
      out.push_back(c);
      in_blank = false;
    }
  }
  return out;
}

namespace {

using prompts::fill_template;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string string_argument(const ordered_json& arguments, const char* key) {
  // Returns empty for a non-object, a missing key or a non-string value.
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_execute(const llm::ToolCall& call) {
  return call.name == TOOL_EXECUTE_SKILL;
}
bool is_search(const llm::ToolCall& call) {
  return call.name == TOOL_SEARCH_SKILL;
}

ordered_json system_message(const std::string& content) {
  return ordered_json{{"role", "system"}, {"content", content}};
}

// The files a skill result names in its "artifacts".
std::vector<std::string> artifacts_of(const std::string& result) {
  std::vector<std::string> files;
  ordered_json data;
  // A result that is not JSON, not an object or has no array artifacts yields no files; non-string
  // entries are skipped.
  try {
    data = ordered_json::parse(result);
  } catch (const std::exception&) {
    return files;
  }
  if (!data.is_object() || !data.contains("artifacts") || !data["artifacts"].is_array()) {
    return files;
  }
  for (const auto& file : data["artifacts"]) {
    if (file.is_string()) files.push_back(file.get<std::string>());
  }
  return files;
}

// Lives for one run_plan_execution call and holds references to the request, its state, emit and
// cancel, so it must not outlive them.
class PlanRun {
 public:
  PlanRun(PlanExecutionRequest& request, const EventCallback& emit, const CancelToken& cancel)
      : r_(request), state_(request.state), emit_(emit), cancel_(cancel) {}

  void run();

 private:
  enum class Outcome { NEXT_STEP, ENDED };

  void check_cancel() const {
    if (cancel_.cancelled()) throw Cancelled();
  }
  // Every record is checked against the token first, so a fired token stops the run before its
  // next record.
  void emit(Event event) {
    check_cancel();
    emit_(event);
  }
  Event event(std::string_view type, ordered_json fields) const {
    return build_event(type, r_.run_id, r_.session_id, fields);
  }
  void step_finished(long long step, std::string_view status) {
    emit(event(AGUIEventType::STEP_FINISHED, {{"step", step}, {"status", status}}));
  }
  // With a context manager, the whole message list is handed over and replaced by what it returns;
  // without one, the new messages are appended as they are.
  void append(const ordered_json& new_messages) {
    if (r_.context_manager) {
      state_.messages =
          r_.context_manager->append(std::move(state_.messages), new_messages, cancel_);
    } else {
      for (const auto& m : new_messages) state_.messages.push_back(m);
    }
  }
  // Without a context manager, the tool message carries the full result text.
  ordered_json tool_message(const std::string& id, const std::string& name,
                            const std::string& result) const {
    if (r_.context_manager) return r_.context_manager->persist_tool_result(id, name, result);
    return {{"role", "tool"}, {"tool_call_id", id}, {"content", result}};
  }

  // One work iteration; returns true when the step's iterations go on.
  // Sets ended_ when the run closed.
  bool work_iteration(const PlanStep& step, int k);
  void apply_explicit_skill_rule(std::vector<llm::ToolCall>& calls);
  // Returns false when the error policy ended the run. With `image_messages`
  // (the model takes images), the images an MCP tool returned are added
  // there as a message to show after the tool results.
  bool run_tool_call(const llm::ToolCall& call, ordered_json& tool_messages,
                     ordered_json* image_messages);
  void track_execute_result(const llm::ToolCall& call, const std::string& result);
  bool error_policy_ends_run(const llm::ToolCall& call, const std::string& result);
  // Whether this refusal repeats the previous result's; remembers it.
  std::optional<std::string> repeated_refusal(const llm::ToolCall& call,
                                              const ordered_json& diagnostics);
  void end_by_error_policy(std::string_view action, const std::string& reason);
  Outcome step_end(const PlanStep& step);
  void replan(const ReflectionResult& reflection);
  void inject_step_results(const PlanStep& step, const ReflectionResult& reflection);
  void finalize();

  PlanExecutionRequest& r_;
  AgentRunState& state_;
  const EventCallback& emit_;
  const CancelToken& cancel_;
  // Counts work iterations across all steps and replans; it is the step number written in records
  // and is checked against max_iterations.
  long long counter_ = 0;
  // Usage of the latest model reply; nullopt until the first call, and passed into the closing
  // records.
  std::optional<ordered_json> latest_usage_;
  // Display text of the step's latest non-empty reply; it feeds reflection and, after a replan,
  // the conversation.
  std::string step_text_;
  // Set when a closing record was already sent inside an iteration, so run returns without
  // finalizing.
  bool ended_ = false;
};

void PlanRun::run() {
  const std::size_t steps = state_.task_plan ? state_.task_plan->steps.size() : 0;
  QTRACE(log_agent_phase(
      "EXECUTION_START", r_.session_id,
      "max_iter=" + std::to_string(r_.max_iterations) + ", steps=" + std::to_string(steps)));
  // Loops while the state reports a current step; step_end advances the step or replaces the plan
  // between passes.
  while (const PlanStep* current = state_.current_plan_step()) {
    // Copied so the step stays valid for the whole pass even if the state's plan is replaced.
    const PlanStep step = *current;
    step_text_.clear();
    // k counts iterations within this step, while counter_ counts across the run; with
    // max_react_per_step 3 a step gets at most three model calls before reflection.
    for (int k = 1; k <= state_.config.max_react_per_step; ++k) {
      const bool more = work_iteration(step, k);
      if (ended_) return;
      if (!more) break;
    }
    if (step_end(step) == Outcome::ENDED) return;
  }
  finalize();
}

bool PlanRun::work_iteration(const PlanStep& step, int k) {
  check_cancel();
  // The limit covers the whole run; with max_iterations 5 the sixth iteration sends RUN_FINISHED
  // with MAX_ITERATIONS and no model call, STEP_FINISHED or saved summary.
  if (++counter_ > r_.max_iterations) {
    emit(event(AGUIEventType::RUN_FINISHED, {{"outputText", prompts::MAX_ITERATIONS_MSG},
                                             {"reason", AgentFinishReason::MAX_ITERATIONS}}));
    ended_ = true;
    return false;
  }
  // The step goal hint goes on a copy, so it reaches this model call but never enters the stored
  // conversation.
  ordered_json request = state_.messages;
  request.push_back(system_message(
      fill_template(prompts::STEP_GOAL_HINT, {{"step_id", std::to_string(step.step_id)},
                                              {"action", step.action},
                                              {"expected_output", step.expected_output}})));
  emit(event(AGUIEventType::STEP_STARTED,
             {{"step", counter_},
              {"name", "step_" + std::to_string(step.step_id) + "_iter_" + std::to_string(k)}}));

  llm::ChatOptions options;
  options.tools = r_.tool_schemas;
  llm::LLMResponse response = r_.client.async_chat(request, options, cancel_);
  // A reply cut by the length limit that has no parsed calls but text resembling a call is
  // requested once more, and the second reply is used whatever it holds.
  if (response.finish_reason == "length" && response.tool_calls.empty() &&
      llm::looks_like_tool_call_text(response.text())) {
    QLOG_WARNING("Reply cut by the length limit looks like a tool call; asking again once");
    check_cancel();
    response = r_.client.async_chat(request, options, cancel_);
  }
  latest_usage_ = response.usage;

  const std::string text = response.text();
  const std::string shown = display_text(text);
  // Whitespace-only text sends no message and leaves step_text_ unchanged.
  if (!shown.empty()) {
    check_cancel();
    emit_text_message(r_.run_id, r_.session_id, shown, emit_, cancel_);
    step_text_ = shown;
  }

  std::vector<llm::ToolCall> calls;
  // Execute calls naming a blocked skill are dropped before dispatch; they get no records or tool
  // message, and if every call is dropped the step ends as done.
  for (auto& call : response.tool_calls) {
    if (is_execute(call) &&
        state_.blocked_skills.count(string_argument(call.arguments, "skill_name")))
      continue;
    calls.push_back(std::move(call));
  }
  apply_explicit_skill_rule(calls);

  // With no calls left, this step's iterations end and the reply is not added to the conversation.
  if (calls.empty()) {
    step_finished(counter_, "done");
    return false;
  }

  // The assistant message lists only the kept calls, so each call id in it gets one tool message
  // below.
  ordered_json assistant = {{"role", "assistant"}, {"content", text}};
  ordered_json payloads = ordered_json::array();
  for (const auto& call : calls) payloads.push_back(skill_call_to_openai_payload(call));
  assistant["tool_calls"] = std::move(payloads);

  ordered_json new_messages = ordered_json::array({std::move(assistant)});
  // Images go to the model in user messages after all the tool results: a
  // tool message carries text only, and nothing may come between the call
  // and its results.
  ordered_json image_messages = ordered_json::array();
  const bool vision = r_.client.settings().vision;
  for (const auto& call : calls) {
    check_cancel();
    // A false return means the error policy already sent RUN_FINISHED; the messages built so far
    // are dropped without being appended.
    if (!run_tool_call(call, new_messages, vision ? &image_messages : nullptr)) {
      ended_ = true;
      return false;
    }
  }
  for (auto& message : image_messages) new_messages.push_back(std::move(message));
  check_cancel();
  append(new_messages);

  // Checked after the results are in the conversation; the closing records come from emit_finalize
  // with no session pointers, so no summary is saved on this path.
  if (state_.should_stop_for_failures()) {
    const std::string output = fill_template(prompts::EXEC_FAILURES_EXCEEDED_MSG,
                                             {{"last_error", state_.last_execute_error}});
    emit_finalize(r_.run_id, r_.session_id, static_cast<int>(counter_), latest_usage_,
                  AgentFinishReason::EXEC_FAILURES_EXCEEDED, output, nullptr, nullptr, emit_,
                  cancel_);
    ended_ = true;
    return false;
  }
  // Returning true lets run start another iteration of this step unless k has reached
  // max_react_per_step.
  step_finished(counter_, "continue");
  return true;
}

// Acts at most once per run state, and only when the user named a skill and a batch runs a skill
// without any search call; a batch with a search or no execute call leaves the chance for a later
// batch.
void PlanRun::apply_explicit_skill_rule(std::vector<llm::ToolCall>& calls) {
  if (!state_.explicit_skill_name || state_.explicit_skill_retry_done) return;
  const llm::ToolCall* first_execute = nullptr;
  bool any_search = false;
  for (const auto& call : calls) {
    if (is_search(call)) any_search = true;
    if (is_execute(call) && !first_execute) first_execute = &call;
  }
  if (!first_execute || any_search) return;
  // The flag is set before the check, so either outcome uses up the single chance.
  state_.explicit_skill_retry_done = true;
  if (can_direct_execute_skill(r_.user_message, first_execute->arguments)) {
    // A direct execution is allowed, so the dispatcher is told a search already happened and the
    // calls run unchanged.
    r_.dispatcher.mark_searched();
    return;
  }
  llm::ToolCall search;
  search.id = new_run_id();
  search.name = std::string(TOOL_SEARCH_SKILL);
  search.arguments = {{"query", *state_.explicit_skill_name}, {"k", 8}};
  // Every call in the batch, including non-skill ones, is replaced by one search for the named
  // skill with k of 8 and a fresh id.
  calls.assign(1, std::move(search));
}

bool PlanRun::run_tool_call(const llm::ToolCall& call, ordered_json& tool_messages,
                            ordered_json* image_messages) {
  std::string display_name = call.name;
  // A skill call is shown under its skill_name, and a non-string name is shown as its JSON dump.
  if (is_execute(call) && call.arguments.is_object() && call.arguments.contains("skill_name")) {
    const auto& value = call.arguments["skill_name"];
    display_name = value.is_string() ? value.get<std::string>() : value.dump();
  }
  ordered_json start = {{"step", counter_},
                        {"toolCallId", call.id},
                        {"toolName", display_name},
                        {"arguments", call.arguments}};
  // A tool of an MCP server ("<server>/<tool>") names both.
  if (auto mcp = is_execute(call) ? skill::split_mcp_skill_name(display_name) : std::nullopt) {
    start["mcpServer"] = mcp->first;
    start["mcpTool"] = mcp->second;
  }
  emit(event(AGUIEventType::TOOL_CALL_START, start));
  std::string result;
  bool success = true;
  try {
    result = r_.dispatcher.execute(call.name, call.arguments, cancel_);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    result = std::string("Error: ") + error.what();
    success = false;
    QLOG_ERROR("Tool call {} failed: {}", call.name, error.what());
    log_error_context(error, "tool dispatch: " + call.name);
  }
  check_cancel();
  // The policy check runs before the result is recorded, so a result that ends the run leaves no
  // action record, TOOL_CALL_RESULT or tool message.
  if (is_execute(call) && error_policy_ends_run(call, result)) return false;

  if (r_.session_context) {
    r_.session_context->add_action(
        context::ActionRecord::from_tool_call(call.name, json(call.arguments), result, success));
  }
  // Every tool's result, not only skills', accumulates for reflection and the step-completed
  // message.
  state_.step_accumulated_results.push_back(result);
  if (is_execute(call)) track_execute_result(call, result);
  emit(event(AGUIEventType::TOOL_CALL_RESULT, {{"step", counter_},
                                               {"toolCallId", call.id},
                                               {"toolName", display_name},
                                               {"result", result}}));
  tool_messages.push_back(tool_message(call.id, call.name, result));
  // Only skill calls whose name splits as an MCP tool can add an image message, built from the
  // artifact paths in their JSON result.
  if (image_messages && is_execute(call) && skill::split_mcp_skill_name(display_name)) {
    if (auto shown = context::tool_image_message(display_name, call.id, artifacts_of(result))) {
      image_messages->push_back(std::move(*shown));
    }
  }
  return true;
}

// The key joins skill name, tool and refused command, or the message when there is none, with
// newlines. It is stored on every call, so only two refusals in a row match; for example skill x
// refusing "rm a" twice returns a reason on the second.
std::optional<std::string> PlanRun::repeated_refusal(const llm::ToolCall& call,
                                                     const ordered_json& diagnostics) {
  auto text = [](const ordered_json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_string()
               ? object[key].get<std::string>()
               : std::string();
  };
  const ordered_json detail =
      diagnostics.contains("error_detail") ? diagnostics["error_detail"] : ordered_json(nullptr);
  const std::string skill = string_argument(call.arguments, "skill_name");
  const std::string tool = text(detail, "tool");
  const std::string refused = text(detail, "refused");
  const std::string message = text(detail, "message");
  const std::string key = skill + '\n' + tool + '\n' + (refused.empty() ? message : refused);
  const bool repeated = key == state_.last_refusal;
  state_.last_refusal = key;
  if (!repeated) return std::nullopt;
  std::string named = "skill " + skill;
  if (!tool.empty()) named += ", " + tool;
  // The refused command is cut to 200 by utf8_truncate before it goes into the reason.
  if (!refused.empty()) named += " `" + utf8_truncate(refused, 200) + "`";
  return "the same refused action came back twice in a row (" + named +
         "): " + (message.empty() ? std::string("refused by policy") : message);
}

void PlanRun::end_by_error_policy(std::string_view action, const std::string& reason) {
  step_finished(counter_, "finalize");
  emit(event(AGUIEventType::RUN_FINISHED,
             {{"outputText", fill_template(prompts::ERROR_POLICY_MSG,
                                           {{"action", std::string(action)}, {"reason", reason}})},
              {"reason", "execute_skill_" + std::string(action)}}));
}

// A result that is not a JSON object, or any outcome other than a policy refusal, clears
// last_refusal, so the repeat rule needs refusals back to back.
bool PlanRun::error_policy_ends_run(const llm::ToolCall& call, const std::string& result) {
  ordered_json data;
  try {
    data = ordered_json::parse(result);
  } catch (const std::exception&) {
    state_.last_refusal.clear();
    return false;
  }
  if (!data.is_object()) {
    state_.last_refusal.clear();
    return false;
  }
  const ordered_json* diagnostics = data.contains("diagnostics") ? &data["diagnostics"] : nullptr;
  const bool ok = data.contains("ok") && data["ok"].is_boolean() && data["ok"].get<bool>();
  // A refusal goes back to the model, which may take another way; the same
  // refused action twice in a row ends the run.
  const bool refusal = !ok && diagnostics && diagnostics->is_object() &&
                       diagnostics->value("error_type", ordered_json(nullptr)) == "policy_blocked";
  if (!refusal) {
    state_.last_refusal.clear();
  } else if (auto repeated = repeated_refusal(call, *diagnostics)) {
    // A repeated refusal ends the run with the abort action and the repeat description as its
    // reason.
    end_by_error_policy(skill::to_string(skill::ErrorAction::ABORT), *repeated);
    return true;
  }
  std::optional<std::string> fallback;
  // The result's string summary is offered to the policy as its fallback text.
  if (data.contains("summary") && data["summary"].is_string())
    fallback = data["summary"].get<std::string>();
  std::optional<skill::ErrorPolicyDecision> decision;
  try {
    decision = skill::ErrorPolicy::decide_from_diagnostics(diagnostics, ok, fallback);
  } catch (const std::exception&) {
    return false;
  }
  // Only prompt-user and abort end the run; any other action, or no decision, leaves the result to
  // the model.
  if (!decision || (decision->action != skill::ErrorAction::PROMPT_USER &&
                    decision->action != skill::ErrorAction::ABORT)) {
    return false;
  }
  end_by_error_policy(skill::to_string(decision->action), decision->reason);
  return true;
}

void PlanRun::track_execute_result(const llm::ToolCall& call, const std::string& result) {
  ordered_json data;
  try {
    data = ordered_json::parse(result);
  } catch (const std::exception&) {
    data = nullptr;
  }
  // A non-JSON or non-object result counts as a failure, with the raw text cut to 200 as the last
  // error.
  if (!data.is_object()) {
    ++state_.execute_failures;
    state_.last_execute_error = utf8_truncate(result, 200);
    return;
  }
  auto text_of = [&](const char* key) {
    if (!data.contains(key)) return std::string();
    const auto& v = data[key];
    // Missing and null read as empty, strings as they are and anything else as its JSON dump, so
    // the marker search works on any output type.
    return v.is_string() ? v.get<std::string>() : v.is_null() ? std::string() : v.dump();
  };
  const std::string summary = text_of("summary");
  const bool flagged = data.contains("diagnostics") && data["diagnostics"].is_object() &&
                       data["diagnostics"].value("not_relevant", ordered_json(false)) == true;
  // A not-relevant flag or marker blocks the skill for later iterations whatever ok says, so later
  // execute calls naming it are dropped before dispatch.
  if (flagged || summary.find(skill::NOT_RELEVANT_MARKER) != std::string::npos ||
      text_of("output").find(skill::NOT_RELEVANT_MARKER) != std::string::npos) {
    state_.blocked_skills.insert(string_argument(call.arguments, "skill_name"));
  }
  const bool ok = data.contains("ok") && data["ok"].is_boolean() && data["ok"].get<bool>();
  // A success resets the consecutive-failure count; for example fail, fail, ok, fail leaves
  // execute_failures at 1.
  if (ok) {
    state_.execute_failures = 0;
    if (data.contains("outputs") && data["outputs"].is_object()) {
      const auto& rules = data["outputs"].value("answer_rules", ordered_json(nullptr));
      const std::string skill = string_argument(call.arguments, "skill_name");
      // A later success of the same skill replaces its earlier answer rules.
      if (rules.is_string() && !skill.empty())
        state_.answer_rules[skill] = rules.get<std::string>();
    }
  } else {
    ++state_.execute_failures;
    state_.last_execute_error = summary;
  }
}

PlanRun::Outcome PlanRun::step_end(const PlanStep& step) {
  // Reflection sees the step's last shown reply followed by every tool result of the step,
  // separated by lines of ---.
  std::string step_result = step_text_;
  if (!state_.step_accumulated_results.empty()) {
    step_result += "\n\nTool results:\n" + join(state_.step_accumulated_results, "\n---\n");
  }
  check_cancel();
  const ReflectionResult reflection =
      reflect(*state_.task_plan, step, step_result, state_.remaining_plan_steps(), r_.client,
              &state_.config, cancel_);
  // A replan whose reason mentions skill in any case adds a hint straight to the messages,
  // bypassing the context manager, even when no replan is left.
  if (reflection.decision == ReflectionDecision::REPLAN &&
      to_lower_ascii(reflection.reason).find("skill") != std::string::npos) {
    state_.messages.push_back(system_message(
        fill_template(prompts::SKILL_CHECK_HINT_MSG, {{"reason", reflection.reason}})));
  }
  ordered_json completed = nullptr;
  if (reflection.completed_step_id) completed = *reflection.completed_step_id;
  ordered_json hint = nullptr;
  if (reflection.next_step_hint) hint = *reflection.next_step_hint;
  emit(event(AGUIEventType::REFLECTION_RESULT, {{"decision", to_string(reflection.decision)},
                                                {"reason", reflection.reason},
                                                {"completedStepId", completed},
                                                {"nextStepHint", hint}}));

  ReflectionDecision decision = reflection.decision;
  if (decision == ReflectionDecision::FINALIZE) {
    // FINALIZE marks the current step done and streams the answer without advancing.
    if (r_.session_context) r_.session_context->mark_step_done(state_.current_plan_step_idx);
    finalize();
    return Outcome::ENDED;
  }
  if (decision == ReflectionDecision::REPLAN) {
    if (state_.can_replan()) {
      replan(reflection);
      return Outcome::NEXT_STEP;
    }
    // With no replan left, the step is treated as CONTINUE, so it is marked done and the plan
    // moves on or finalizes.
    QLOG_WARNING("Replan exhausted (count={}), forcing continue", state_.replan_count);
    decision = ReflectionDecision::CONTINUE;
  }
  if (r_.session_context) r_.session_context->mark_step_done(state_.current_plan_step_idx);
  // When remaining_plan_steps is empty, the answer is streamed instead of advancing.
  if (state_.remaining_plan_steps().empty()) {
    finalize();
    return Outcome::ENDED;
  }
  // Results are injected before advancing, so they are labelled with the id of the step that
  // produced them.
  inject_step_results(step, reflection);
  state_.advance_plan_step();
  return Outcome::NEXT_STEP;
}

void PlanRun::replan(const ReflectionResult& reflection) {
  const TaskPlan& plan = *state_.task_plan;
  std::vector<std::string> attempted;
  // Steps up to and including the current one are listed, the current one as failed; at index 1 of
  // steps 1, 2, 3 this gives Step 1 [DONE] and Step 2 [FAILED].
  for (std::size_t i = 0; i <= state_.current_plan_step_idx && i < plan.steps.size(); ++i) {
    const auto& s = plan.steps[i];
    attempted.push_back("- Step " + std::to_string(s.step_id) + ": " + s.action + " " +
                        (i == state_.current_plan_step_idx ? "[FAILED]" : "[DONE]"));
  }
  const std::string context =
      "Previously attempted steps:\n" + join(attempted, "\n") + "\n\nReason for replan: " +
      (reflection.reason.empty() ? std::string("replanning needed") : reflection.reason);
  check_cancel();
  // The new plan keeps the original goal; only the context tells the model what went wrong.
  TaskPlan new_plan = generate_plan(plan.goal, context, r_.client, cancel_);
  state_.reset_for_replan(std::move(new_plan));
  if (r_.session_context) {
    std::vector<std::string> texts;
    for (const auto& s : state_.task_plan->steps)
      texts.push_back("Step " + std::to_string(s.step_id) + ": " + s.action);
    r_.session_context->set_plan(std::move(texts));
  }
  ordered_json payload = state_.task_plan->to_event_payload();
  payload["replan"] = true;
  emit(event(AGUIEventType::PLAN_GENERATED, payload));
  // The replaced step's last reply is kept in the conversation for the new plan's steps.
  if (!step_text_.empty()) {
    append(ordered_json::array({{{"role", "assistant"}, {"content", step_text_}}}));
  }
  step_finished(counter_, "continue");
}

void PlanRun::inject_step_results(const PlanStep& step, const ReflectionResult& reflection) {
  // Results come with an optional hint appended; a hint alone becomes a reflection hint; with
  // neither, nothing is added.
  const bool has_hint = reflection.next_step_hint && !reflection.next_step_hint->empty();
  if (!state_.step_accumulated_results.empty()) {
    std::string content =
        fill_template(prompts::STEP_COMPLETED_MSG,
                      {{"step_id", std::to_string(step.step_id)},
                       {"results", join(state_.step_accumulated_results, "\n---\n")}});
    if (has_hint) content += "\n\nHint for next step: " + *reflection.next_step_hint;
    append(ordered_json::array({system_message(content)}));
  } else if (has_hint) {
    append(ordered_json::array({system_message(
        fill_template(prompts::STEP_REFLECTION_HINT, {{"reason", *reflection.next_step_hint}}))}));
  }
}

void PlanRun::finalize() {
  ordered_json closing = ordered_json::array();
  // Rules a skill sets for the answer (its citations, say) were written for
  // this call, which may no longer see the skill's result after compaction.
  for (const auto& [skill, rules] : state_.answer_rules) {
    // One system message per skill, in answer_rules' iteration order, followed by the finalize
    // instruction last.
    closing.push_back(system_message(
        fill_template(prompts::SKILL_ANSWER_RULES, {{"skill_name", skill}, {"rules", rules}})));
  }
  closing.push_back(system_message(std::string(prompts::FINALIZE_INSTRUCTION)));
  append(closing);
  check_cancel();
  // The usage of the latest reply is passed on, or null when there is none.
  stream_and_finalize(state_.messages, r_.client, nullptr, r_.run_id, r_.session_id,
                      static_cast<int>(counter_), latest_usage_.value_or(nullptr),
                      r_.session_context, r_.session_manager, emit_, cancel_);
}

}  // namespace

void run_plan_execution(PlanExecutionRequest request, const EventCallback& emit,
                        const CancelToken& cancel) {
  // request is taken by value and PlanRun keeps a reference to it, so it lives exactly as long as
  // this call.
  PlanRun(request, emit, cancel).run();
}

}  // namespace quorvan::agent
