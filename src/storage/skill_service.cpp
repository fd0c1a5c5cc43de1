/*
 * Maps the skills table to SkillRead records, with each method in its own read or write
 * transaction from BaseService. select_sql builds every full-row query from kColumns, optionally
 * adding the embedding column, and read_row decodes the shared column order. fetch_one and
 * fetch_all run such a query for one row or for every row. Writes read their row back in the same
 * transaction before commit, and every listing except list_all_names filters on the "active"
 * status.
 */
#include "storage/skill_service.hpp"

#include "util/uuid.hpp"

namespace quorvan::storage {
namespace {

constexpr const char* kColumns =
    "id, name, display_name, description, version, author, status, source_type, source_url, "
    "local_path, tags, category, meta_info, created_at, updated_at";

// With the embedding included, it becomes column 15, after the columns 0 to 14 that read_row
// decodes.
std::string select_sql(const std::string& tail, bool with_embedding = false) {
  return std::string("SELECT ") + kColumns + (with_embedding ? ", embedding" : "") +
         " FROM skills " + tail;
}

SkillRead read_row(const Statement& row) {
  SkillRead s;
  s.id = row.text_at(0);
  s.name = row.text_at(1);
  s.display_name = row.optional_text_at(2);
  s.description = row.optional_text_at(3);
  s.version = row.text_at(4);
  s.author = row.optional_text_at(5);
  s.status = row.text_at(6);
  s.source_type = row.text_at(7);
  s.source_url = row.optional_text_at(8);
  s.local_path = row.optional_text_at(9);
  s.tags = json_value(row.text_at(10));
  s.category = row.optional_text_at(11);
  s.meta_info = json_value(row.text_at(12));
  s.created_at = row.text_at(13);
  s.updated_at = row.text_at(14);
  return s;
}

// where must hold exactly one placeholder, which is bound to key; only the first matching row is
// returned.
std::optional<SkillRead> fetch_one(Transaction& tx, const std::string& where,
                                   const std::string& key) {
  auto stmt = tx.prepare(select_sql(where));
  stmt.bind(1, key);
  if (!stmt.step()) return std::nullopt;
  return read_row(stmt);
}

std::vector<SkillRead> fetch_all(Statement& stmt) {
  std::vector<SkillRead> out;
  while (stmt.step()) out.push_back(read_row(stmt));
  return out;
}

}  // namespace

SkillRead SkillService::create(const SkillCreate& data) {
  auto tx = write_transaction();
  const std::string id = new_uuid4();
  // Both timestamps share one value, and status is set to "active" whatever the input holds.
  const std::string now = get_east_8_time();
  tx.prepare(
        "INSERT INTO skills (id, name, display_name, description, version, author, status, "
        "source_type, source_url, local_path, embedding, tags, category, meta_info, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, id)
      .bind(2, data.name)
      .bind(3, data.display_name)
      .bind(4, data.description)
      .bind(5, data.version)
      .bind(6, data.author)
      .bind(7, SkillStatus::ACTIVE)
      .bind(8, data.source_type)
      .bind(9, data.source_url)
      .bind(10, data.local_path)
      .bind(11, data.embedding)
      .bind(12, json_text(data.tags))
      .bind(13, data.category)
      .bind(14, json_text(data.meta_info))
      .bind(15, now)
      .bind(16, now)
      .run();
  // The read-back query leaves out the embedding column, so the stored embedding is not read back
  // here.
  auto stored = fetch_one(tx, "WHERE id = ?", id);
  tx.commit();
  return *stored;
}

std::optional<SkillRead> SkillService::get(const std::string& id) {
  auto tx = read_transaction();
  return fetch_one(tx, "WHERE id = ?", id);
}

std::optional<SkillRead> SkillService::get_by_name(const std::string& name) {
  auto tx = read_transaction();
  return fetch_one(tx, "WHERE name = ?", name);
}

std::optional<SkillWithEmbedding> SkillService::get_with_embedding(const std::string& name) {
  auto tx = read_transaction();
  auto stmt = tx.prepare(select_sql("WHERE name = ?", true));
  stmt.bind(1, name);
  if (!stmt.step()) return std::nullopt;
  SkillWithEmbedding skill;
  // Fills the base part from read_row, then the embedding from the extra column 15 through
  // optional_blob_at.
  static_cast<SkillRead&>(skill) = read_row(stmt);
  skill.embedding = stmt.optional_blob_at(15);
  return skill;
}

std::optional<SkillRead> SkillService::update(const std::string& id, const SkillUpdate& data) {
  auto tx = write_transaction();
  // Only display_name, description, version, status, tags, category and meta_info can change;
  // name, author, the source fields and the embedding keep their stored values. COALESCE keeps the
  // stored value for each unset field.
  tx.prepare(
        "UPDATE skills SET display_name = COALESCE(?, display_name), "
        "description = COALESCE(?, description), version = COALESCE(?, version), "
        "status = COALESCE(?, status), tags = COALESCE(?, tags), "
        "category = COALESCE(?, category), meta_info = COALESCE(?, meta_info), updated_at = ? "
        "WHERE id = ?")
      .bind(1, data.display_name)
      .bind(2, data.description)
      .bind(3, data.version)
      .bind(4, data.status)
      .bind(5, json_text(data.tags))
      .bind(6, data.category)
      .bind(7, json_text(data.meta_info))
      .bind(8, get_east_8_time())
      .bind(9, id)
      .run();
  // An unknown id changes no row and returns nullopt before commit.
  if (tx.connection().changes() == 0) return std::nullopt;
  auto stored = fetch_one(tx, "WHERE id = ?", id);
  tx.commit();
  return stored;
}

bool SkillService::remove(const std::string& id) {
  auto tx = write_transaction();
  tx.prepare("DELETE FROM skills WHERE id = ?").bind(1, id).run();
  if (tx.connection().changes() == 0) return false;
  tx.commit();
  return true;
}

std::vector<SkillRead> SkillService::list_active(int limit) {
  auto tx = read_transaction();
  auto stmt = tx.prepare(select_sql("WHERE status = ? ORDER BY name ASC LIMIT ?"));
  // Only rows with status "active" are returned; the limit applies after sorting by name.
  stmt.bind(1, SkillStatus::ACTIVE).bind(2, limit);
  return fetch_all(stmt);
}

std::vector<SkillRead> SkillService::list_by_category(const std::string& category) {
  auto tx = read_transaction();
  // category is compared exactly, and a skill whose category is NULL never matches.
  auto stmt = tx.prepare(select_sql("WHERE status = ? AND category = ? ORDER BY name ASC"));
  stmt.bind(1, SkillStatus::ACTIVE).bind(2, category);
  return fetch_all(stmt);
}

std::set<std::string> SkillService::list_all_names() {
  auto tx = read_transaction();
  auto stmt = tx.prepare("SELECT name FROM skills");
  // The set sorts the names and would fold duplicates; skills of every status are included.
  std::set<std::string> names;
  while (stmt.step()) names.insert(stmt.text_at(0));
  return names;
}

}  // namespace quorvan::storage
