/*
 * Wraps a ConversationService for callers that pass plain arguments. It builds the create record
 * from separate fields, forwards lookups, updates, meta edits and deletes unchanged, and reshapes
 * the tail of a session into chat-message objects. Each call opens its own transaction inside the
 * service, so the manager holds no state beyond that service.
 */
#include "storage/conversation_manager.hpp"

#include "util/logger.hpp"

namespace quorvan::storage {

ConversationRead ConversationManager::create_conversation(
    const std::string& session_id, const std::string& role, const std::string& title,
    const std::string& content, const std::optional<ordered_json>& meta_info,
    std::optional<std::int64_t> tokens) {
  ConversationCreate data;
  data.session_id = session_id;
  data.role = role;
  data.title = title;
  data.content = content;
  // A JSON null is treated like an absent meta_info, so the record keeps its default empty object.
  if (meta_info && !meta_info->is_null()) data.meta_info = *meta_info;
  data.tokens = tokens.value_or(0);
  ConversationRead stored = service_.create(data);
  get_logger()->debug("Created conversation: {} (role={})", stored.id, role);
  return stored;
}

std::optional<ConversationRead> ConversationManager::get_conversation(
    const std::string& conversation_id) {
  return service_.get(conversation_id);
}

std::vector<ConversationRead> ConversationManager::list_session_conversations(
    const std::string& session_id, int limit) {
  return service_.list_by_session(session_id, limit);
}

std::vector<ordered_json> ConversationManager::get_conversation_history(
    const std::string& session_id, int limit) {
  std::vector<ordered_json> history;
  // A zero or negative limit returns an empty history before any query is made.
  if (limit <= 0) return history;
  for (const ConversationRead& c : service_.list_last_by_session(session_id, limit)) {
    ordered_json entry = ordered_json::object();
    entry["role"] = c.role;
    // A stored NULL content becomes JSON null rather than an empty string, so callers can tell the
    // two cases apart.
    entry["content"] = c.content ? ordered_json(*c.content) : ordered_json(nullptr);
    entry["conversation_id"] = c.id;
    history.push_back(std::move(entry));
  }
  return history;
}

std::optional<ConversationRead> ConversationManager::update_conversation(
    const std::string& conversation_id, const ConversationUpdate& changes) {
  return service_.update(conversation_id, changes);
}

bool ConversationManager::set_meta_field(const std::string& conversation_id, const std::string& key,
                                         const ordered_json& value) {
  return service_.set_meta_field(conversation_id, key, value);
}

bool ConversationManager::delete_conversation(const std::string& conversation_id) {
  return service_.remove(conversation_id);
}

}  // namespace quorvan::storage
