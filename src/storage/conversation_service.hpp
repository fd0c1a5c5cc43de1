// The store of the `conversations` table (the messages of a session): typed
// records in, typed records out, for the agent's history and every front
// end. The owning session's `conversation_count` and `total_tokens` always
// equal a recount of its stored rows: an insert adds its row inside the
// write-locked transaction, a delete recounts.
//
// Threads: an instance holds only its database manager, so it may be used
// from any thread, and by several at once; each call opens its own
// transaction on the calling thread's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/base_service.hpp"
#include "storage/records.hpp"

namespace quorvan::storage {

class ConversationService : public BaseService {
 public:
  using BaseService::BaseService;

  // Inserts the row (sequence = the session's highest + 1 when not given)
  // and counts it in the session's counters, without touching the session's
  // updated_at. Inserts are serialised, so concurrent inserts into one
  // session never receive the same sequence. A session_id that names no
  // session fails with ConstraintError. An unset meta_info stores {}, unset
  // tokens store 0.
  ConversationRead create(const ConversationCreate& data);
  std::optional<ConversationRead> get(const std::string& id);
  // Set fields replace the stored ones; updated_at becomes now.
  std::optional<ConversationRead> update(const std::string& id, const ConversationUpdate& data);
  // Sets one top-level key of the row's meta_info, keeping the others, in
  // one statement; false when the row is absent.
  bool set_meta_field(const std::string& id, const std::string& key, const ordered_json& value);
  // Removes the row and recounts its session's counters; false when absent.
  bool remove(const std::string& id);
  // The session's first `limit` rows by ascending sequence.
  std::vector<ConversationRead> list_by_session(const std::string& session_id, int limit = 1000);
  // The session's last `limit` rows, oldest first (the chat history); none
  // when `limit` is not positive.
  std::vector<ConversationRead> list_last_by_session(const std::string& session_id, int limit);
  // The session's last `limit` rows with a sequence below `before_sequence`,
  // oldest first.
  std::vector<ConversationRead> list_before(const std::string& session_id,
                                            std::int64_t before_sequence, int limit);
  // The session's highest sequence + 1 (1 for a session without rows).
  std::int64_t get_next_sequence(const std::string& session_id);
};

}  // namespace quorvan::storage
