// One turn of a conversation, the same in every front end (terminal, window,
// messaging bridge): the user's row is stored, the agent runs with the
// caller's sink and cancel token, and the answer row is stored with
// `reply_to`, the answer's counted `tokens` and the shared `meta`. Front ends
// call a Turn and only render the records.
//
// Rows, for identical runs identical in every front end:
//   user:      role "user", title message_title(text), tokens counted,
//              meta {"timestamp"}
//   assistant: role "assistant", title message_title(answer), tokens counted,
//              meta {"timestamp", "reply_to", "steps", "duration_seconds"},
//              "tokens" (the provider's total usage) when the run reported
//              one, "context_tokens" (the size of the context the run
//              sent) when the run reported it, and "activity" (RunActivity's
//              steps and tool calls) when the run did more than answer.
// The answer row is stored when the run finishes (RUN_FINISHED) with a
// non-empty answer and was not cancelled; before that record reaches the
// caller's sink, so an answer is kept even when rendering it fails.
// A cancelled run that stored no answer stores what it had: the text of the
// message under way (possibly empty) with "stopped": true in its meta and
// the activity so far, so the question is not left without a trace.
//
// Threads: one Turn object serves one thread at a time; separate objects may
// run at once. The database manager given in TurnOptions must outlive the Turn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/events.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::storage {
class DatabaseManager;
}

namespace quorvan::agent {

// Runs the agent for one message in a session: QuorvanAgent::reply_stream's
// shape (blocking, one callback per record, in order).
using TurnRunner = std::function<void(const std::string& session_id, const std::string& text,
                                      const EventCallback& on_event, const CancelToken& cancel)>;

// A stored message row.
struct StoredRow {
  std::string id;
  std::string session_id;
  std::string content;
  ordered_json meta = ordered_json::object();
  std::int64_t tokens = 0;
};

struct TurnResult {
  StoredRow user;
  std::optional<StoredRow> answer;  // set when an answer row was stored
  bool stopped_row = false;         // `answer` is a cancelled run's row
  bool finished = false;            // a RUN_FINISHED record was seen
  std::string run_error;            // the RUN_ERROR record's message, if any
  bool cancelled = false;           // the cancel token fired (no answer row then)
  int steps = 0;                    // the highest step number the run reported
  double duration_seconds = 0;
};

struct TurnOptions {
  // Where rows are stored; null: the process-wide database.
  storage::DatabaseManager* db = nullptr;
  // Called on the running thread right after the answer row (or a stopped
  // run's row) is stored.
  std::function<void(const StoredRow& answer)> on_answer_stored;
};

class Turn {
 public:
  explicit Turn(TurnRunner runner, TurnOptions options = {});

  // Stores the user's row in `session_id` and runs the turn. Throws what
  // storing throws (nothing runs then), what the runner throws other than a
  // cancellation, and what `on_event` throws (rows stored so far stay).
  TurnResult run(const std::string& session_id, const std::string& text,
                 const EventCallback& on_event, const CancelToken& cancel = {});

  // The two halves, for front ends that show the stored message before the
  // run starts on a worker thread.
  StoredRow store_user_row(const std::string& session_id, const std::string& text);
  TurnResult run_stored(const StoredRow& user, const EventCallback& on_event,
                        const CancelToken& cancel = {});

 private:
  TurnRunner runner_;
  TurnOptions options_;
};

}  // namespace quorvan::agent
