/*
 * Turns SessionService records into ordered JSON objects for callers and forwards changes and
 * deletions to the service. Each method makes one service call. The JSON key order follows the
 * insertion order here, and stored timestamps are rewritten as ISO 8601 text.
 */
#include "storage/session_manager.hpp"

#include "storage/timestamps.hpp"

namespace quorvan::storage {
namespace {

ordered_json iso(const std::string& stored) {
  return *to_iso_datetime(stored);
}

// Absent text becomes JSON null, so the key is present in every object.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

ordered_json SessionManager::create_session(const std::string& title,
                                            const std::optional<ordered_json>& metadata) {
  SessionCreate data;
  data.title = title;
  // A null metadata value counts as none, leaving meta_info as SessionCreate starts it.
  if (metadata && !metadata->is_null()) data.meta_info = *metadata;
  SessionRead s = service_.create(data);
  ordered_json out = ordered_json::object();
  out["id"] = s.id;
  out["title"] = s.title;
  out["created_at"] = iso(s.created_at);
  out["updated_at"] = iso(s.updated_at);
  return out;
}

std::optional<ordered_json> SessionManager::get_session(const std::string& session_id) {
  auto found = service_.get(session_id);
  if (!found) return std::nullopt;
  const SessionRead& s = *found;
  ordered_json out = ordered_json::object();
  out["id"] = s.id;
  out["title"] = s.title;
  out["description"] = optional_text(s.description);
  out["status"] = s.status;
  out["created_at"] = iso(s.created_at);
  out["updated_at"] = iso(s.updated_at);
  out["conversation_count"] = s.conversation_count;
  out["total_tokens"] = s.total_tokens;
  // "model" is read from metadata only when metadata is an object holding that key; otherwise it
  // is the empty string.
  out["model"] = s.meta_info.is_object() && s.meta_info.contains("model") ? s.meta_info["model"]
                                                                          : ordered_json("");
  out["metadata"] = s.meta_info;
  return out;
}

bool SessionManager::update_session(const std::string& session_id, const SessionChanges& changes) {
  SessionUpdate update;
  update.title = changes.title;
  update.description = changes.description;
  update.status = changes.status;
  // Merged by the service inside its write transaction.
  if (changes.metadata) update.meta_info_merge = changes.metadata;
  // The service returns the stored session, or nullopt for an unknown id; only whether it was
  // found is kept.
  return service_.update(session_id, update).has_value();
}

bool SessionManager::delete_session(const std::string& session_id) {
  return service_.remove(session_id);
}

std::vector<ordered_json> SessionManager::list_sessions(int limit) {
  std::vector<ordered_json> out;
  for (const SessionRead& s : service_.list_recent(limit)) {
    ordered_json item = ordered_json::object();
    item["id"] = s.id;
    item["title"] = s.title;
    item["description"] = optional_text(s.description);
    item["status"] = s.status;
    item["conversation_count"] = s.conversation_count;
    item["total_tokens"] = s.total_tokens;
    item["created_at"] = iso(s.created_at);
    item["updated_at"] = iso(s.updated_at);
    out.push_back(std::move(item));
  }
  return out;
}

bool SessionManager::exists(const std::string& session_id) {
  // Loads the whole row just to answer, whereas SessionService::exists checks with a one-column
  // query.
  return service_.get(session_id).has_value();
}

}  // namespace quorvan::storage
