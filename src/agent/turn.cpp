/*
 * Carries out one conversation turn. store_user_row writes the question, and run_stored calls the
 * runner and watches each record it emits. A PersistenceSink in an event pipeline stores the
 * answer row with the meta that answer_meta builds. The runner's callback updates the TurnResult
 * (highest step, finished, run error), feeds RunActivity and the pipeline only while the token is
 * not cancelled, and then passes every record on to the caller. After the runner returns or throws
 * Cancelled, a cancelled run that stored no answer and reported no error stores a stopped row from
 * the text still open.
 */
#include "agent/turn.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "agent/run_activity.hpp"
#include "agent/session_titles.hpp"
#include "storage/conversation_service.hpp"
#include "util/clock.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/token_counter.hpp"

namespace quorvan::agent {
namespace {

std::string timestamp_now() {
  return local_time_string("%Y-%m-%dT%H:%M:%S");
}

// Reads the record's step number from an integer or from text: "3" gives 3, while a missing field,
// another type or text that std::stoi rejects, such as "x", gives 0.
int step_of(const Event& event) {
  auto it = event.find("step");
  if (it == event.end()) return 0;
  if (it->is_number_integer()) return it->get<int>();
  if (it->is_string()) {
    try {
      return std::stoi(it->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// The title and token count are derived from the content. The returned row carries the id the
// conversation service assigned, together with the meta that was passed in.
StoredRow store_row(storage::DatabaseManager* db, const std::string& session_id,
                    const std::string& role, const std::string& content, ordered_json meta) {
  storage::ConversationCreate row;
  row.session_id = session_id;
  row.role = role;
  row.title = message_title(content);
  row.content = content;
  row.meta_info = meta;
  row.tokens = static_cast<std::int64_t>(estimate_tokens(content));
  const auto stored = storage::ConversationService(db).create(row);
  return StoredRow{stored.id, session_id, content, std::move(meta), row.tokens};
}

}  // namespace

Turn::Turn(TurnRunner runner, TurnOptions options)
    : runner_(std::move(runner)), options_(std::move(options)) {}

StoredRow Turn::store_user_row(const std::string& session_id, const std::string& text) {
  return store_row(options_.db, session_id, "user", text, {{"timestamp", timestamp_now()}});
}

TurnResult Turn::run(const std::string& session_id, const std::string& text,
                     const EventCallback& on_event, const CancelToken& cancel) {
  return run_stored(store_user_row(session_id, text), on_event, cancel);
}

TurnResult Turn::run_stored(const StoredRow& user, const EventCallback& on_event,
                            const CancelToken& cancel) {
  TurnResult result;
  result.user = user;
  const auto started = std::chrono::steady_clock::now();
  // Seconds since run_stored began. It is read once for the answer meta and again for the result,
  // so the stored duration comes out slightly shorter than the result's.
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };

  RunActivity activity;
  auto answer_meta = [&] {
    ordered_json meta = {{"timestamp", timestamp_now()},
                         {"reply_to", user.id},
                         {"steps", result.steps},
                         {"duration_seconds", seconds()}};
    if (activity.context_tokens()) meta["context_tokens"] = *activity.context_tokens();
    ordered_json steps = activity.to_json();
    if (!steps.empty()) meta["activity"] = std::move(steps);
    return meta;
  };
  AGUIEventPipeline pipeline;
  pipeline.add_sink(std::make_shared<PersistenceSink>(
      PersistenceSink::TextUsageCallback([&](const std::string& answer, const ordered_json& usage) {
        // An empty answer or a cancelled run stores nothing here; the stopped-row path after the
        // run covers the cancelled case.
        if (answer.empty() || cancel.cancelled()) return;
        ordered_json meta = answer_meta();
        if (usage.is_object()) {
          auto total = usage.find("total_tokens");
          // Only a numeric total_tokens is copied into the meta, and the other usage fields are
          // not kept.
          if (total != usage.end() && total->is_number()) meta["tokens"] = *total;
        }
        result.answer = store_row(options_.db, user.session_id, "assistant", answer, meta);
        if (options_.on_answer_stored) options_.on_answer_stored(*result.answer);
      })));

  try {
    runner_(
        user.session_id, user.content,
        [&](const Event& event) {
          const std::string type = event.value("type", std::string());
          if (type == AGUIEventType::STEP_STARTED)
            result.steps = std::max(result.steps, step_of(event));
          if (type == AGUIEventType::RUN_FINISHED) result.finished = true;
          if (type == AGUIEventType::RUN_ERROR) {
            result.run_error = event.value("message", std::string("unknown error"));
          }
          // After cancellation, records still reach on_event and still update the result fields,
          // but they no longer feed the activity or storage.
          if (!cancel.cancelled()) activity.consume(event);
          if (!cancel.cancelled()) pipeline.emit(event);
          if (on_event) on_event(event);
        },
        cancel);
  } catch (const Cancelled&) {
    result.cancelled = true;
  }
  // A runner that returns normally after the token fired is counted as cancelled too.
  if (cancel.cancelled()) result.cancelled = true;
  result.duration_seconds = seconds();
  // A row already stored by the sink, or a run error, means no stopped row is written. A cancel
  // during a tool call, for example, stores empty content with stopped set to true.
  if (result.cancelled && !result.answer && result.run_error.empty()) {
    // Kept as stopped: the text under way (a run cut during a tool call has
    // none) and what was done so far.
    ordered_json meta = answer_meta();
    meta["stopped"] = true;
    try {
      result.answer = store_row(options_.db, user.session_id, "assistant",
                                strip_whitespace(activity.open_text()), meta);
      result.stopped_row = true;
      if (options_.on_answer_stored) options_.on_answer_stored(*result.answer);
    } catch (const std::exception& e) {
      // The run is over either way; the question stays stored.
      get_logger()->warn("Could not keep the stopped run's answer: {}", e.what());
    }
  }
  return result;
}

}  // namespace quorvan::agent
