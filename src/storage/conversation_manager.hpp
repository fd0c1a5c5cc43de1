// The entry point for the messages of a session: records are handed through
// from ConversationService; the chat history comes as chat-message mappings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/conversation_service.hpp"
#include "util/json_util.hpp"

namespace quorvan::storage {

class ConversationManager {
 public:
  explicit ConversationManager(DatabaseManager* db = nullptr) : service_(db) {}

  // Stores the message with the session's next sequence number. An absent
  // meta_info stores {}; absent or zero tokens store 0.
  ConversationRead create_conversation(const std::string& session_id, const std::string& role,
                                       const std::string& title, const std::string& content,
                                       const std::optional<ordered_json>& meta_info = std::nullopt,
                                       std::optional<std::int64_t> tokens = std::nullopt);
  std::optional<ConversationRead> get_conversation(const std::string& conversation_id);
  // The first `limit` messages in sequence order.
  std::vector<ConversationRead> list_session_conversations(const std::string& session_id,
                                                           int limit = 1000);
  // The last `limit` messages, oldest first, each {role, content,
  // conversation_id}.
  std::vector<ordered_json> get_conversation_history(const std::string& session_id,
                                                     int limit = 100);
  std::optional<ConversationRead> update_conversation(const std::string& conversation_id,
                                                      const ConversationUpdate& changes);
  // Sets one key of the message's meta_info (the others stay); false when
  // the message is absent.
  bool set_meta_field(const std::string& conversation_id, const std::string& key,
                      const ordered_json& value);
  // Deletes the message (the session's counters are recounted).
  bool delete_conversation(const std::string& conversation_id);

 private:
  ConversationService service_;
};

}  // namespace quorvan::storage
