// The plan execution loop: walks the plan's steps; for each step lets the
// model call the agent tools for at most `max_react_per_step` iterations,
// then reflects once and continues, replans or finalizes. Every stage is
// reported through `emit` as event records, in order.
//
// Model errors propagate (the orchestrator turns them into RUN_ERROR). A
// fired CancelToken stops the loop between model calls and between tool
// calls by throwing quorvan::Cancelled; nothing is emitted after that.
#pragma once

#include <string>

#include "agent/events.hpp"
#include "agent/phases/run_state.hpp"
#include "agent/tool_dispatcher.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::llm {
class LLMClient;
}
namespace quorvan::storage {
class SessionService;
}
namespace quorvan::context {
class SessionContext;
class ContextManager;
}  // namespace quorvan::context

namespace quorvan::agent {

using context::SessionContext;

struct PlanExecutionRequest {
  AgentRunState& state;
  llm::LLMClient& client;
  SessionToolDispatcher dispatcher;
  ordered_json tool_schemas;
  SessionContext* session_context = nullptr;
  std::string session_id;
  std::string run_id;
  std::string user_message;
  long long max_iterations = 100;
  storage::SessionService* session_manager = nullptr;
  context::ContextManager* context_manager = nullptr;
};

void run_plan_execution(PlanExecutionRequest request, const EventCallback& emit,
                        const CancelToken& cancel = {});

// The text shown for a work iteration's answer: trimmed, every run of spaces
// and tabs collapsed into one space; line feeds stay.
std::string display_text(const std::string& text);

}  // namespace quorvan::agent
