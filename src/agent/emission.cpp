/*
 * Emits the records that close a run or carry one assistant message, and saves a session summary
 * on the way out. Every record passes through deliver, which checks the cancel token before
 * handing it to emit, so a fired token stops output before the next record. stream_and_finalize
 * and emit_finalize both write the session description before sending RUN_FINISHED, so storage is
 * updated before the closing record reaches emit.
 */
#include "agent/emission.hpp"

#include "context/session_context.hpp"
#include "llm/llm_client.hpp"
#include "storage/session_service.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace quorvan::agent {
namespace {

// Delivers one record unless the run was cancelled.
void deliver(const EventCallback& emit, const CancelToken& cancel, Event event) {
  // The check comes before the record, not after, so once the token fires no further record
  // reaches emit.
  if (cancel.cancelled()) throw Cancelled();
  emit(event);
}

}  // namespace

void persist_session_summary(SessionContext* session_context,
                             storage::SessionService* session_manager,
                             const std::string& session_id) {
  // Either pointer null makes this a no-op; the execution loop's failure path passes both as null.
  if (!session_context || !session_manager) return;
  try {
    std::string summary = session_context->to_summary();
    if (summary.empty()) return;
    storage::SessionUpdate changes;
    changes.description = summary;
    session_manager->update(session_id, changes);
  } catch (const std::exception& e) {
    get_logger()->debug("Session summary persistence failed: {}", e.what());
  }
}

void stream_and_finalize(const ordered_json& messages, llm::LLMClient& client,
                         const ordered_json& tool_schemas, const std::string& run_id,
                         const std::string& session_id, int step, const ordered_json& usage,
                         SessionContext* session_context, storage::SessionService* session_manager,
                         const EventCallback& emit, const CancelToken& cancel) {
  deliver(emit, cancel,
          build_event(AGUIEventType::STEP_FINISHED, run_id, session_id,
                      {{"step", step}, {"status", "finalize"}}));
  // A fresh UUID ties this message's START, every CONTENT and END together; it is separate from
  // run_id.
  const std::string message_id = new_run_id();
  deliver(emit, cancel,
          build_event(AGUIEventType::TEXT_MESSAGE_START, run_id, session_id,
                      {{"messageId", message_id}, {"role", "assistant"}}));

  // Starts from the caller's usage and is replaced by each chunk that carries usage, so the last
  // reported usage wins; a stream that reports none keeps the caller's value.
  ordered_json current_usage = usage;
  std::string collected;
  llm::ChatOptions options;
  // A null schema, as the plan loop's finalize passes, is not an array, so options.tools stays
  // unset and the model is offered no tools.
  if (tool_schemas.is_array()) options.tools = tool_schemas;
  client.async_stream_chat(
      messages,
      [&](const llm::LLMStreamChunk& chunk) {
        if (chunk.usage) current_usage = *chunk.usage;
        // Chunks with no or empty delta add no CONTENT record; calling deliver inside the callback
        // lets a fired token stop the stream part-way by throwing out of it.
        if (chunk.delta_content && !chunk.delta_content->empty()) {
          collected += *chunk.delta_content;
          deliver(emit, cancel,
                  build_event(AGUIEventType::TEXT_MESSAGE_CONTENT, run_id, session_id,
                              {{"messageId", message_id}, {"delta", *chunk.delta_content}}));
        }
      },
      options, cancel);

  deliver(emit, cancel,
          build_event(AGUIEventType::TEXT_MESSAGE_END, run_id, session_id,
                      {{"messageId", message_id}}));
  persist_session_summary(session_context, session_manager, session_id);
  deliver(emit, cancel,
          build_event(AGUIEventType::RUN_FINISHED, run_id, session_id,
                      {{"outputText", strip_whitespace(collected)},
                       {"reason", AgentFinishReason::FINAL_ANSWER},
                       {"usage", current_usage}}));
}

void emit_finalize(const std::string& run_id, const std::string& session_id, int step,
                   const std::optional<ordered_json>& usage, std::string_view finish_reason,
                   const std::string& output_text, SessionContext* session_context,
                   storage::SessionService* session_manager, const EventCallback& emit,
                   const CancelToken& cancel) {
  deliver(emit, cancel,
          build_event(AGUIEventType::STEP_FINISHED, run_id, session_id,
                      {{"step", step}, {"status", "finalize"}}));
  persist_session_summary(session_context, session_manager, session_id);
  ordered_json fields = {{"outputText", output_text}, {"reason", finish_reason}};
  if (usage) fields["usage"] = *usage;
  deliver(emit, cancel, build_event(AGUIEventType::RUN_FINISHED, run_id, session_id, fields));
}

void emit_text_message(const std::string& run_id, const std::string& session_id,
                       const std::string& text, const EventCallback& emit,
                       const CancelToken& cancel) {
  // Unlike the streamed path, the whole text goes in a single CONTENT record, and an empty text
  // still produces all three records.
  const std::string message_id = new_run_id();
  deliver(emit, cancel,
          build_event(AGUIEventType::TEXT_MESSAGE_START, run_id, session_id,
                      {{"messageId", message_id}, {"role", "assistant"}}));
  deliver(emit, cancel,
          build_event(AGUIEventType::TEXT_MESSAGE_CONTENT, run_id, session_id,
                      {{"messageId", message_id}, {"delta", text}}));
  deliver(emit, cancel,
          build_event(AGUIEventType::TEXT_MESSAGE_END, run_id, session_id,
                      {{"messageId", message_id}}));
}

}  // namespace quorvan::agent
