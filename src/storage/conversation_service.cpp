/*
 * Keeps the conversations table and the owning session's counters in step. Each public method
 * opens one transaction through BaseService and runs its statements through the file-local
 * helpers. Writes re-read the row with fetch before committing, so the returned record carries the
 * stored defaults and timestamps. Inserts take the session's next sequence and add to the
 * counters; deletes recompute the counters from the remaining rows. Tail listings pick the newest
 * rows first, then re-sort them oldest first in an outer select.
 */
#include "storage/conversation_service.hpp"

#include "util/logger.hpp"
#include "util/uuid.hpp"

namespace quorvan::storage {
namespace {

// The column order here fixes the indexes read_row uses, so adding or moving a column means
// changing both together.
constexpr const char* kColumns =
    "id, session_id, sequence, role, title, content, content_detail, tool_calls, tool_call_id, "
    "meta_info, tokens, created_at, updated_at";

std::string select_sql(const std::string& tail) {
  return std::string("SELECT ") + kColumns + " FROM conversations " + tail;
}

// meta_info is NOT NULL and is read as plain text, while the nullable JSON columns go through
// optional text. Any JSON column whose text fails to parse comes back as a JSON string.
ConversationRead read_row(const Statement& row) {
  ConversationRead c;
  c.id = row.text_at(0);
  c.session_id = row.text_at(1);
  c.sequence = row.int64_at(2);
  c.role = row.text_at(3);
  c.title = row.text_at(4);
  c.content = row.optional_text_at(5);
  c.content_detail = json_value(row.optional_text_at(6));
  c.tool_calls = json_value(row.optional_text_at(7));
  c.tool_call_id = row.optional_text_at(8);
  c.meta_info = json_value(row.text_at(9));
  c.tokens = row.int64_at(10);
  c.created_at = row.text_at(11);
  c.updated_at = row.text_at(12);
  return c;
}

// Runs inside the caller's transaction, so it sees that transaction's uncommitted writes; no
// matching id gives nullopt.
std::optional<ConversationRead> fetch(Transaction& tx, const std::string& id) {
  auto stmt = tx.prepare(select_sql("WHERE id = ?"));
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return read_row(stmt);
}

// COALESCE makes an empty session yield 0 + 1 = 1, and a session whose highest sequence is 7
// yields 8. The aggregate always returns one row, so the step result is not checked.
std::int64_t next_sequence(Transaction& tx, const std::string& session_id) {
  auto stmt =
      tx.prepare("SELECT COALESCE(MAX(sequence), 0) + 1 FROM conversations WHERE session_id = ?");
  stmt.bind(1, session_id);
  stmt.step();
  return stmt.int64_at(0);
}

// Writes a recount of the session's rows into its counters (when the
// session exists). Used where rows go away, so that any drift is repaired.
void recount(Transaction& tx, const std::string& session_id) {
  // The single parameter ?1 is bound once and used in all three places. If the session row is
  // gone, the update touches nothing.
  tx.prepare(
        "UPDATE sessions SET "
        "conversation_count = (SELECT COUNT(*) FROM conversations WHERE session_id = ?1), "
        "total_tokens = (SELECT COALESCE(SUM(tokens), 0) FROM conversations WHERE session_id = ?1) "
        "WHERE id = ?1")
      .bind(1, session_id)
      .run();
}

// Adds one row to the counters. Inserts hold the write lock for their whole
// transaction, so this equals a recount while costing O(1) instead of a scan
// of the session's rows per insert (which made long sessions quadratic).
void count_insert(Transaction& tx, const std::string& session_id, std::int64_t tokens) {
  tx.prepare(
        "UPDATE sessions SET conversation_count = conversation_count + 1, "
        "total_tokens = total_tokens + ? WHERE id = ?")
      .bind(1, tokens)
      .bind(2, session_id)
      .run();
}

}  // namespace

ConversationRead ConversationService::create(const ConversationCreate& data) {
  // A write transaction holds the write lock from its start, so reading the
  // highest sequence and inserting cannot interleave with another insert.
  auto tx = write_transaction();
  // A caller-supplied sequence is stored as given. Otherwise the next one is computed while this
  // transaction holds the writer lock.
  const std::int64_t sequence = data.sequence ? *data.sequence : next_sequence(tx, data.session_id);
  const std::string id = new_uuid4();
  // One timestamp serves both created_at and updated_at, so a new row's two times are equal.
  const std::string now = get_east_8_time();
  tx.prepare(
        "INSERT INTO conversations (id, session_id, sequence, role, title, content, "
        "content_detail, tool_calls, tool_call_id, meta_info, tokens, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, id)
      .bind(2, data.session_id)
      .bind(3, sequence)
      .bind(4, data.role)
      .bind(5, data.title)
      .bind(6, data.content)
      .bind(7, json_text(data.content_detail))
      .bind(8, json_text(data.tool_calls))
      .bind(9, data.tool_call_id)
      .bind(10, json_text(data.meta_info))
      .bind(11, data.tokens)
      .bind(12, now)
      .bind(13, now)
      .run();
  // The counters change in the same transaction as the insert, so leaving before commit rolls back
  // both.
  count_insert(tx, data.session_id, data.tokens);
  // The row was inserted in this very transaction, so the dereference below always finds it; the
  // read returns the stored form of every column.
  auto stored = fetch(tx, id);
  tx.commit();
  get_logger()->debug("Created conversation: {} (role={})", id, data.role);
  return *stored;
}

std::optional<ConversationRead> ConversationService::get(const std::string& id) {
  auto tx = read_transaction();
  return fetch(tx, id);
}

std::optional<ConversationRead> ConversationService::update(const std::string& id,
                                                            const ConversationUpdate& data) {
  auto tx = write_transaction();
  // Each absent field is bound as NULL, which COALESCE turns back into the stored value. As a
  // result, content cannot be cleared to NULL through this path, and updated_at changes on every
  // matching update.
  tx.prepare(
        "UPDATE conversations SET title = COALESCE(?, title), content = COALESCE(?, content), "
        "meta_info = COALESCE(?, meta_info), updated_at = ? WHERE id = ?")
      .bind(1, data.title)
      .bind(2, data.content)
      .bind(3, json_text(data.meta_info))
      .bind(4, get_east_8_time())
      .bind(5, id)
      .run();
  // changes() counts rows touched by the last statement on this connection; zero means no row has
  // the id. Returning without commit rolls the transaction back.
  if (tx.connection().changes() == 0) return std::nullopt;
  auto stored = fetch(tx, id);
  tx.commit();
  return stored;
}

bool ConversationService::set_meta_field(const std::string& id, const std::string& key,
                                         const ordered_json& value) {
  auto tx = write_transaction();
  // The key is quoted in the path, so dots or brackets in it stay part of it.
  tx.prepare(
        "UPDATE conversations SET meta_info = json_set(COALESCE(meta_info, '{}'), ?, json(?)) "
        "WHERE id = ?")
      .bind(1, "$." + ordered_json(key).dump())
      .bind(2, value.dump())
      .bind(3, id)
      .run();
  // The change count must be read before commit. An absent id commits a transaction that changed
  // nothing and returns false.
  const bool changed = tx.connection().changes() > 0;
  tx.commit();
  return changed;
}

bool ConversationService::remove(const std::string& id) {
  auto tx = write_transaction();
  // The row is read first because its session id is needed for the recount after the delete
  // removes it.
  auto row = fetch(tx, id);
  if (!row) return false;
  tx.prepare("DELETE FROM conversations WHERE id = ?").bind(1, id).run();
  recount(tx, row->session_id);
  tx.commit();
  return true;
}

std::vector<ConversationRead> ConversationService::list_by_session(const std::string& session_id,
                                                                   int limit) {
  auto tx = read_transaction();
  auto stmt =
      tx.prepare(select_sql("WHERE session_id = ? ORDER BY sequence ASC, rowid ASC LIMIT ?"));
  stmt.bind(1, session_id).bind(2, limit);
  std::vector<ConversationRead> out;
  while (stmt.step()) out.push_back(read_row(stmt));
  return out;
}

std::vector<ConversationRead> ConversationService::list_last_by_session(
    const std::string& session_id, int limit) {
  if (limit <= 0) return {};
  auto tx = read_transaction();
  // The inner query takes the newest rows in descending order, and the outer query reverses them.
  // rowid is exposed as row_order so the outer sort can still break ties. For sequences 1 to 10
  // with limit 3, the inner query gives 10, 9, 8 and the result is 8, 9, 10.
  auto stmt = tx.prepare(std::string("SELECT ") + kColumns + " FROM (SELECT " + kColumns +
                         ", rowid AS row_order FROM conversations WHERE session_id = ? "
                         "ORDER BY sequence DESC, rowid DESC LIMIT ?) "
                         "ORDER BY sequence ASC, row_order ASC");
  stmt.bind(1, session_id).bind(2, limit);
  std::vector<ConversationRead> out;
  while (stmt.step()) out.push_back(read_row(stmt));
  return out;
}

std::vector<ConversationRead> ConversationService::list_before(const std::string& session_id,
                                                               std::int64_t before_sequence,
                                                               int limit) {
  auto tx = read_transaction();
  auto stmt = tx.prepare(std::string("SELECT ") + kColumns + " FROM (SELECT " + kColumns +
                         ", rowid AS row_order FROM conversations WHERE session_id = ? "
                         "AND sequence < ? ORDER BY sequence DESC, rowid DESC LIMIT ?) "
                         "ORDER BY sequence ASC, row_order ASC");
  // The bound is exclusive. For sequences 1 to 10 with before_sequence 8 and limit 2, the result
  // is 6, 7.
  stmt.bind(1, session_id).bind(2, before_sequence).bind(3, limit);
  std::vector<ConversationRead> out;
  while (stmt.step()) out.push_back(read_row(stmt));
  return out;
}

std::int64_t ConversationService::get_next_sequence(const std::string& session_id) {
  // This read takes no writer lock, so another insert can claim the returned number before the
  // caller uses it; create computes its own value under the lock.
  auto tx = read_transaction();
  return next_sequence(tx, session_id);
}

}  // namespace quorvan::storage
