// Producers of the records that close a run, shared by the orchestrator and
// the plan execution loop. Each hands its records to `emit` one at a time, in
// order. A fired CancelToken stops them between records (and inside the
// streamed model call) by throwing quorvan::Cancelled; no RUN_ERROR is made
// for it. Exceptions thrown by `emit` propagate unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/events.hpp"
#include "util/cancel.hpp"

namespace quorvan::llm {
class LLMClient;
}
namespace quorvan::storage {
class SessionService;
}

namespace quorvan::context {
class SessionContext;
}

namespace quorvan::agent {

using context::SessionContext;

// The streamed final answer: STEP_FINISHED ("finalize"), TEXT_MESSAGE_START,
// one TEXT_MESSAGE_CONTENT per streamed text delta, TEXT_MESSAGE_END, then
// RUN_FINISHED with the joined deltas trimmed, reason
// "final_answer_generated" and the usage (the stream's last usage, else
// `usage`). `tool_schemas` null sends no tools.
void stream_and_finalize(const ordered_json& messages, llm::LLMClient& client,
                         const ordered_json& tool_schemas, const std::string& run_id,
                         const std::string& session_id, int step, const ordered_json& usage,
                         SessionContext* session_context, storage::SessionService* session_manager,
                         const EventCallback& emit, const CancelToken& cancel = {});

// Closes a run with a fixed text and no model call: STEP_FINISHED
// ("finalize") then RUN_FINISHED. A `usage` of nullopt leaves the usage key
// out; a null JSON value writes "usage": null.
void emit_finalize(const std::string& run_id, const std::string& session_id, int step,
                   const std::optional<ordered_json>& usage, std::string_view finish_reason,
                   const std::string& output_text, SessionContext* session_context,
                   storage::SessionService* session_manager, const EventCallback& emit,
                   const CancelToken& cancel = {});

// A complete assistant text message as one block (START, CONTENT, END).
void emit_text_message(const std::string& run_id, const std::string& session_id,
                       const std::string& text, const EventCallback& emit,
                       const CancelToken& cancel = {});

// Stores the session record's summary line as the session's description when
// both are given and the line is non-empty. Failures are logged at debug
// level and ignored.
void persist_session_summary(SessionContext* session_context,
                             storage::SessionService* session_manager,
                             const std::string& session_id);

}  // namespace quorvan::agent
