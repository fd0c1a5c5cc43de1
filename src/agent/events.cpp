/*
 * Builds the timestamped run records and folds them back into per-run results. build_event stamps
 * each record with type, run and thread identifiers and the current UTC time, then appends the
 * caller's fields. AGUIEventPipeline hands a record to its sinks in order. PersistenceSink keeps
 * one RunAccumulator per runId, feeds it each record and, on RUN_FINISHED, passes the final text
 * to whichever callback was set before dropping the run.
 */
#include "agent/events.hpp"

#include <chrono>
#include <ctime>

#include "util/uuid.hpp"

namespace quorvan::agent {

std::string new_run_id() {
  return new_uuid4();
}

std::string utc_now_iso() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // The % result keeps the sign of its left operand, so a time before the epoch gives a negative
  // remainder that the next line moves into 0..999999.
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r is POSIX rather than standard C++; it fills tm in UTC without shared static storage.
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // A whole second prints as 12:00:00+00:00, while 5 µs past it prints 12:00:00.000005+00:00.
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out + "+00:00";
}

Event build_event(std::string_view type, const std::string& run_id, const std::string& thread_id,
                  const ordered_json& fields) {
  Event event = ordered_json::object();
  event["type"] = type;
  event["runId"] = run_id;
  event["threadId"] = thread_id;
  event["timestamp"] = utc_now_iso();
  // Non-object fields, null included, add nothing; a field named type, runId, threadId or
  // timestamp overwrites the common value and keeps its original position.
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) event[key] = value;
  }
  return event;
}

namespace {
// Missing or non-string keys read as empty, so a record without a string runId is ignored by
// PersistenceSink.
std::string string_field(const Event& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

void RunAccumulator::consume(const Event& event) {
  std::string type = string_field(event, "type");
  if (type == AGUIEventType::TEXT_MESSAGE_START) {
    current_message_id = string_field(event, "messageId");
    // A new START discards the fragments of any message that never reached END.
    fragments.clear();
  } else if (type == AGUIEventType::TEXT_MESSAGE_CONTENT) {
    std::string delta = string_field(event, "delta");
    if (!delta.empty()) fragments.push_back(std::move(delta));
  } else if (type == AGUIEventType::TEXT_MESSAGE_END) {
    final_text.clear();
    for (const auto& f : fragments) final_text += f;
    current_message_id.reset();
  } else if (type == AGUIEventType::RUN_FINISHED) {
    status = "finished";
    std::string output = string_field(event, "outputText");
    // A non-empty outputText replaces the text assembled from fragments; an empty one keeps that
    // text, so a streamed message is still stored.
    if (!output.empty()) final_text = output;
    auto usage_it = event.find("usage");
    // An empty object or array counts as absent and leaves usage as it was.
    if (usage_it != event.end() && !usage_it->is_null() && !usage_it->empty()) usage = *usage_it;
  } else if (type == AGUIEventType::RUN_ERROR) {
    status = "error";
  }
}

void AGUIEventSink::handle(const Event&) {}

void AGUIEventPipeline::add_sink(std::shared_ptr<AGUIEventSink> sink) {
  sinks_.push_back(std::move(sink));
}

void AGUIEventPipeline::emit(const Event& event) {
  for (const auto& sink : sinks_) sink->handle(event);
}

PersistenceSink::PersistenceSink(TextCallback callback) : text_callback_(std::move(callback)) {}
PersistenceSink::PersistenceSink(TextUsageCallback callback)
    : text_usage_callback_(std::move(callback)) {}

void PersistenceSink::handle(const Event& event) {
  std::string run_id = string_field(event, "runId");
  if (run_id.empty()) return;
  auto it = runs_.find(run_id);
  if (it == runs_.end()) {
    RunAccumulator acc;
    acc.run_id = run_id;
    acc.thread_id = string_field(event, "threadId");
    it = runs_.emplace(run_id, std::move(acc)).first;
  }
  it->second.consume(event);
  std::string type = string_field(event, "type");
  if (type == AGUIEventType::RUN_FINISHED) {
    RunAccumulator done = std::move(it->second);
    runs_.erase(it);
    // The run is removed before the text check, so a finish with empty text still frees its entry
    // but calls no callback.
    if (done.final_text.empty()) return;
    // Each constructor sets at most one callback; with the default constructor neither is set and
    // finished runs are just discarded.
    if (text_callback_) {
      text_callback_(done.final_text);
    } else if (text_usage_callback_) {
      text_usage_callback_(done.final_text, done.usage);
    }
  } else if (type == AGUIEventType::RUN_ERROR) {
    runs_.erase(it);
  }
}

Event inject_context_tokens(Event event, long long total_tokens) {
  auto it = event.find("type");
  if (it != event.end() && it->is_string() &&
      it->get<std::string>() == AGUIEventType::RUN_FINISHED) {
    event["contextTokens"] = total_tokens;
  }
  return event;
}

}  // namespace quorvan::agent
