/*
 * Builds ordered JSON objects for a stored session and for one of its messages. Keys are inserted
 * in a fixed order, so the printed output keeps that order. Optional text fields become null when
 * absent.
 */
#include "cli/session_export.hpp"

#include "storage/timestamps.hpp"

namespace quorvan::cli {
namespace {

ordered_json optional_text(const std::optional<std::string>& text) {
  // Absent text becomes null rather than "", so a reader can tell missing text from empty text.
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

ordered_json session_json(const storage::SessionRead& session) {
  const ordered_json& meta = session.meta_info;
  ordered_json out = ordered_json::object();
  out["id"] = session.id;
  out["title"] = session.title;
  out["description"] = optional_text(session.description);
  out["status"] = session.status;
  // to_iso_datetime returns an optional; a stored value it yields nothing for is exported as null.
  out["created_at"] = optional_text(storage::to_iso_datetime(session.created_at));
  out["updated_at"] = optional_text(storage::to_iso_datetime(session.updated_at));
  out["conversation_count"] = session.conversation_count;
  out["total_tokens"] = session.total_tokens;
  // When meta_info is not an object or has no "model" entry, model is "" rather than null.
  out["model"] = meta.is_object() && meta.contains("model") ? meta.at("model") : ordered_json("");
  out["metadata"] = meta;
  return out;
}

ordered_json conversation_json(const storage::ConversationRead& message) {
  ordered_json out = ordered_json::object();
  out["id"] = message.id;
  out["sequence"] = message.sequence;
  out["role"] = message.role;
  out["title"] = message.title;
  out["content"] = optional_text(message.content);
  out["meta_info"] = message.meta_info;
  out["tokens"] = message.tokens;
  out["created_at"] = message.created_at;
  return out;
}

}  // namespace quorvan::cli
