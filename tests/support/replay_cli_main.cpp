// The `quorvan` program with a scripted agent in place of the real one, for
// driving the `agent` command end to end. The reply depends on the message:
//   "fail"      -> RUN_STARTED, RUN_ERROR "boom"
//   "tool ..."  -> a work step with text, one tool call and its result, then
//                  the final answer
//   "slow"      -> RUN_STARTED, then waits (up to 20 s) for cancellation
//   "empty"     -> a final answer whose outputText is empty after a text
//                  message "fallback text"
//   anything    -> the direct route answering "Echo: <message>"
#include <chrono>

#include "agent/events.hpp"
#include "cli/app.hpp"

namespace {
using quorvan::ordered_json;
using quorvan::agent::build_event;
using quorvan::agent::Event;
using quorvan::agent::EventCallback;

void text_message(const EventCallback& emit, const std::string& run, const std::string& thread,
                  const std::string& text) {
  std::string id = quorvan::agent::new_run_id();
  emit(build_event("TEXT_MESSAGE_START", run, thread, {{"messageId", id}, {"role", "assistant"}}));
  emit(build_event("TEXT_MESSAGE_CONTENT", run, thread, {{"messageId", id}, {"delta", text}}));
  emit(build_event("TEXT_MESSAGE_END", run, thread, {{"messageId", id}}));
}

void finish(const EventCallback& emit, const std::string& run, const std::string& thread, int step,
            const std::string& answer, const std::string& output_text) {
  emit(build_event("STEP_FINISHED", run, thread, {{"step", step}, {"status", "finalize"}}));
  text_message(emit, run, thread, answer);
  emit(build_event("RUN_FINISHED", run, thread,
                   {{"outputText", output_text},
                    {"reason", "final_answer_generated"},
                    {"usage", nullptr},
                    {"contextTokens", 0}}));
}

void scripted_run(const std::string& thread, const std::string& text, const EventCallback& emit,
                  const quorvan::CancelToken& cancel) {
  std::string run = quorvan::agent::new_run_id();
  emit(build_event("RUN_STARTED", run, thread, {{"inputText", text}}));
  if (text == "fail") {
    emit(build_event("RUN_ERROR", run, thread, {{"message", "boom"}}));
    return;
  }
  if (text == "slow") {
    cancel.wait_for(std::chrono::seconds(20));
    if (cancel.cancelled()) return;
    finish(emit, run, thread, 1, "late", "late");
    return;
  }
  if (text.rfind("tool", 0) == 0) {
    emit(build_event("INTENT_RECOGNIZED", run, thread, {{"mode", "agentic"}, {"task", text}}));
    emit(build_event("STEP_STARTED", run, thread, {{"step", 1}, {"name", "step_1_iter_1"}}));
    text_message(emit, run, thread, "<thought>Looking it up</thought>");
    emit(build_event("TOOL_CALL_START", run, thread,
                     {{"step", 1},
                      {"toolCallId", "call_1"},
                      {"toolName", "demo_skill"},
                      {"arguments", {{"query", "[bold]x[/bold]"}}}}));
    emit(build_event("TOOL_CALL_RESULT", run, thread,
                     {{"step", 1},
                      {"toolCallId", "call_1"},
                      {"toolName", "demo_skill"},
                      {"result", "{\"ok\": true}"}}));
    emit(build_event("STEP_FINISHED", run, thread, {{"step", 1}, {"status", "continue"}}));
    finish(emit, run, thread, 1, "Found it.", "Found it.");
    return;
  }
  emit(build_event("INTENT_RECOGNIZED", run, thread, {{"mode", "direct"}, {"task", text}}));
  emit(build_event("STEP_STARTED", run, thread, {{"step", 1}, {"name", "direct_reply"}}));
  if (text == "empty") {
    finish(emit, run, thread, 1, "fallback text", "");
    return;
  }
  finish(emit, run, thread, 1, "Echo: " + text, "Echo: " + text);
}

}  // namespace

int main(int argc, char** argv) {
  quorvan::cli::CliWiring wiring;
  wiring.agent_runner = [] {
    quorvan::cli::AgentRunner runner;
    runner.prepare = [] { return std::string("Skill system ready (0 skills)"); };
    runner.run = scripted_run;
    return runner;
  };
  return quorvan::cli::run_cli(argc, argv, wiring);
}
