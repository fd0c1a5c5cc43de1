/*
 * Maps the sessions table to SessionRead records through short transactions from BaseService.
 * Writes read their result back with fetch inside the same transaction, so callers get the row as
 * stored, including values the insert fixed. kColumns and read_row share one column order, and
 * every select here uses it.
 */
#include "storage/session_service.hpp"

#include "util/uuid.hpp"

namespace quorvan::storage {
namespace {

constexpr const char* kColumns =
    "id, title, description, status, meta_info, conversation_count, total_tokens, created_at, "
    "updated_at";

// The indices follow kColumns, so adding a column means changing both together.
SessionRead read_row(const Statement& row) {
  SessionRead s;
  s.id = row.text_at(0);
  s.title = row.text_at(1);
  s.description = row.optional_text_at(2);
  s.status = row.text_at(3);
  s.meta_info = json_value(row.text_at(4));
  s.conversation_count = row.int64_at(5);
  s.total_tokens = row.int64_at(6);
  s.created_at = row.text_at(7);
  s.updated_at = row.text_at(8);
  return s;
}

}  // namespace

std::optional<SessionRead> SessionService::fetch(Transaction& tx, const std::string& id) {
  auto stmt = tx.prepare(std::string("SELECT ") + kColumns + " FROM sessions WHERE id = ?");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return read_row(stmt);
}

SessionRead SessionService::create(const SessionCreate& data) {
  auto tx = write_transaction();
  const std::string id = new_uuid4();
  // One value serves both timestamps, so a new session has created_at equal to updated_at.
  const std::string now = get_east_8_time();
  tx.prepare(
        "INSERT INTO sessions (id, title, description, status, meta_info, conversation_count, "
        "total_tokens, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, 0, ?, ?)")
      .bind(1, id)
      .bind(2, data.title)
      .bind(3, data.description)
      .bind(4, SessionStatus::ACTIVE)
      .bind(5, json_text(data.meta_info))
      .bind(6, now)
      .bind(7, now)
      .run();
  // Read back before commit; the row was inserted in this transaction, so it is present.
  auto stored = fetch(tx, id);
  tx.commit();
  return *stored;
}

std::optional<SessionRead> SessionService::get(const std::string& id) {
  auto tx = read_transaction();
  auto found = fetch(tx, id);
  tx.commit();
  return found;
}

bool SessionService::exists(const std::string& id) {
  auto tx = read_transaction();
  auto stmt = tx.prepare("SELECT 1 FROM sessions WHERE id = ?");
  stmt.bind(1, id);
  const bool found = stmt.step();
  tx.commit();
  return found;
}

std::optional<SessionRead> SessionService::update(const std::string& id,
                                                  const SessionUpdate& data) {
  auto tx = write_transaction();
  std::optional<ordered_json> meta_info = data.meta_info;
  if (data.meta_info_merge) {
    // Read under the write lock, so a concurrent merge cannot slip between
    // the read and the write and lose its entries.
    auto current = fetch(tx, id);
    if (!current) return std::nullopt;
    // The base is the update's own meta_info if set, else the stored one; a non-object base
    // becomes {}. For example, stored {"model":"a","x":1} merged with {"x":2,"y":3} gives
    // {"model":"a","x":2,"y":3}. A non-object merge adds nothing.
    ordered_json merged = meta_info ? *meta_info : current->meta_info;
    if (!merged.is_object()) merged = ordered_json::object();
    if (data.meta_info_merge->is_object()) {
      for (const auto& [key, value] : data.meta_info_merge->items()) merged[key] = value;
    }
    meta_info = std::move(merged);
  }
  // COALESCE keeps the stored value where a field is not set.
  auto stmt = tx.prepare(
      "UPDATE sessions SET title = COALESCE(?, title), description = COALESCE(?, description), "
      "status = COALESCE(?, status), meta_info = COALESCE(?, meta_info), updated_at = ? "
      "WHERE id = ?");
  stmt.bind(1, data.title)
      .bind(2, data.description)
      .bind(3, data.status)
      .bind(4, json_text(meta_info))
      .bind(5, get_east_8_time())
      .bind(6, id)
      .run();
  // No matching id means no changed row; returning before commit drops the transaction.
  if (tx.connection().changes() == 0) return std::nullopt;
  auto stored = fetch(tx, id);
  tx.commit();
  return stored;
}

bool SessionService::remove(const std::string& id) {
  auto tx = write_transaction();
  // Conversations are deleted first in the same transaction. changes() below counts only the
  // session delete, so for an unknown id the conversation delete is dropped too.
  tx.prepare("DELETE FROM conversations WHERE session_id = ?").bind(1, id).run();
  tx.prepare("DELETE FROM sessions WHERE id = ?").bind(1, id).run();
  if (tx.connection().changes() == 0) return false;  // rolls back
  tx.commit();
  return true;
}

std::vector<SessionRead> SessionService::list_recent(int limit) {
  auto tx = read_transaction();
  auto stmt = tx.prepare(std::string("SELECT ") + kColumns +
                         " FROM sessions ORDER BY updated_at DESC LIMIT ?");
  stmt.bind(1, limit);
  std::vector<SessionRead> out;
  while (stmt.step()) out.push_back(read_row(stmt));
  return out;
}

std::vector<SessionRead> SessionService::list_by_status(const std::string& status, int limit) {
  auto tx = read_transaction();
  auto stmt = tx.prepare(std::string("SELECT ") + kColumns +
                         " FROM sessions WHERE status = ? ORDER BY updated_at DESC LIMIT ?");
  // status is matched exactly against stored text, such as "active" from SessionStatus.
  stmt.bind(1, status).bind(2, limit);
  std::vector<SessionRead> out;
  while (stmt.step()) out.push_back(read_row(stmt));
  return out;
}

}  // namespace quorvan::storage
