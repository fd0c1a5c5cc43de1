// The entry point through which the agent and the front ends create, list,
// load and change sessions. Sessions come back as JSON mappings with a fixed
// key order; timestamps in them are ISO 8601 text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/session_service.hpp"
#include "util/json_util.hpp"

namespace quorvan::storage {

// What update_session changes; unset fields stay as stored.
struct SessionChanges {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> status;
  // Merged into the stored meta_info: stored entries first, these added or
  // replacing by key.
  std::optional<ordered_json> metadata;
};

class SessionManager {
 public:
  explicit SessionManager(DatabaseManager* db = nullptr) : service_(db) {}

  // {id, title, created_at, updated_at}
  ordered_json create_session(const std::string& title = "New Session",
                              const std::optional<ordered_json>& metadata = std::nullopt);
  // {id, title, description, status, created_at, updated_at,
  //  conversation_count, total_tokens, model, metadata}, or nullopt.
  std::optional<ordered_json> get_session(const std::string& session_id);
  // True when the session existed; every such call refreshes updated_at.
  bool update_session(const std::string& session_id, const SessionChanges& changes = {});
  bool delete_session(const std::string& session_id);
  // Most recently updated first; each {id, title, description, status,
  // conversation_count, total_tokens, created_at, updated_at}.
  std::vector<ordered_json> list_sessions(int limit = 20);
  bool exists(const std::string& session_id);

 private:
  SessionService service_;
};

}  // namespace quorvan::storage
