// The event records of an agent run, the accumulator that turns one run's
// records into a storable result, and the sink pipeline.
//
// A record is an ordered JSON object whose first four keys are type, runId,
// threadId and timestamp; it serialises to one JSON line (dump_compact).
// Producers hand records to an EventCallback once per record, in order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::agent {

using Event = ordered_json;
using EventCallback = std::function<void(const Event&)>;

// The thirteen record types; each value is its own name.
namespace AGUIEventType {
inline constexpr std::string_view RUN_STARTED = "RUN_STARTED";
inline constexpr std::string_view INTENT_RECOGNIZED = "INTENT_RECOGNIZED";
inline constexpr std::string_view PLAN_GENERATED = "PLAN_GENERATED";
inline constexpr std::string_view STEP_STARTED = "STEP_STARTED";
inline constexpr std::string_view STEP_FINISHED = "STEP_FINISHED";
inline constexpr std::string_view TEXT_MESSAGE_START = "TEXT_MESSAGE_START";
inline constexpr std::string_view TEXT_MESSAGE_CONTENT = "TEXT_MESSAGE_CONTENT";
inline constexpr std::string_view TEXT_MESSAGE_END = "TEXT_MESSAGE_END";
inline constexpr std::string_view TOOL_CALL_START = "TOOL_CALL_START";
inline constexpr std::string_view TOOL_CALL_RESULT = "TOOL_CALL_RESULT";
inline constexpr std::string_view REFLECTION_RESULT = "REFLECTION_RESULT";
inline constexpr std::string_view RUN_FINISHED = "RUN_FINISHED";
inline constexpr std::string_view RUN_ERROR = "RUN_ERROR";
}  // namespace AGUIEventType

// Values carried in `reason` of RUN_FINISHED.
namespace AgentFinishReason {
inline constexpr std::string_view FINAL_ANSWER = "final_answer_generated";
inline constexpr std::string_view MAX_ITERATIONS = "max_iterations_reached";
inline constexpr std::string_view EXEC_FAILURES_EXCEEDED = "execute_skill_failed_too_many";
inline constexpr std::string_view ERROR_POLICY_ABORT = "execute_skill_abort";
inline constexpr std::string_view ERROR_POLICY_PROMPT = "execute_skill_prompt_user";
}  // namespace AgentFinishReason

// A fresh version-4 UUID (run, message and agent-made tool-call identifiers).
std::string new_run_id();

// Now in UTC as YYYY-MM-DDTHH:MM:SS.ffffff+00:00 (fraction left out when the
// microsecond count is zero).
std::string utc_now_iso();

// A record: the four common keys (timestamp taken now), then `fields` in
// their order. `fields` must be an object (or null for none).
Event build_event(std::string_view type, const std::string& run_id, const std::string& thread_id,
                  const ordered_json& fields = ordered_json::object());

// Folds one run's records into its final text, usage and status.
struct RunAccumulator {
  std::string run_id;
  std::string thread_id;
  std::string status = "running";  // then "finished" or "error"
  std::string final_text;
  ordered_json usage;  // null until a RUN_FINISHED brings a non-empty one
  std::optional<std::string> current_message_id;
  std::vector<std::string> fragments;

  void consume(const Event& event);
};

// Base of all sinks: handle() does nothing.
class AGUIEventSink {
 public:
  virtual ~AGUIEventSink() = default;
  virtual void handle(const Event& event);
};

// An ordered list of sinks. emit() hands a record to each sink in turn; an
// exception from a sink propagates to the caller and later sinks do not see
// that record.
class AGUIEventPipeline {
 public:
  void add_sink(std::shared_ptr<AGUIEventSink> sink);
  void emit(const Event& event);

 private:
  std::vector<std::shared_ptr<AGUIEventSink>> sinks_;
};

// Hands each run's final text (and usage) to a storage callback when the run
// finishes with a non-empty text; runs that end in RUN_ERROR store nothing.
class PersistenceSink : public AGUIEventSink {
 public:
  using TextCallback = std::function<void(const std::string& final_text)>;
  using TextUsageCallback =
      std::function<void(const std::string& final_text, const ordered_json& usage)>;

  PersistenceSink() = default;
  explicit PersistenceSink(TextCallback callback);
  explicit PersistenceSink(TextUsageCallback callback);

  void handle(const Event& event) override;

  // Runs still in progress (abandoned runs stay until the sink goes).
  std::size_t open_runs() const { return runs_.size(); }

 private:
  TextCallback text_callback_;
  TextUsageCallback text_usage_callback_;
  std::map<std::string, RunAccumulator> runs_;
};

// Returns `event` with contextTokens set to `total_tokens` when it is a
// RUN_FINISHED; other records pass unchanged.
Event inject_context_tokens(Event event, long long total_tokens);

}  // namespace quorvan::agent
