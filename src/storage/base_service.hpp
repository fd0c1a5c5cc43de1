// Common ground of the storage services: the database manager they work
// through and the JSON column conversions.
//
// A service keeps a raw pointer to its database manager, which must outlive
// it (the process-wide one lives until exit). A service has no other state:
// any thread may call it, since each operation opens its transaction on the
// calling thread's own connection.
#pragma once

#include <optional>
#include <string>

#include "storage/database_manager.hpp"
#include "util/json_util.hpp"

namespace quorvan::storage {

// JSON columns: compact UTF-8 text in, ordered_json out. A stored value
// that is not JSON reads as a JSON string holding the text.
std::string json_text(const ordered_json& value);
std::optional<std::string> json_text(const std::optional<ordered_json>& value);
ordered_json json_value(const std::string& text);
std::optional<ordered_json> json_value(const std::optional<std::string>& text);

class BaseService {
 public:
  // Without a manager the process-wide one (get_db_manager) is used.
  explicit BaseService(DatabaseManager* db = nullptr) : db_(db ? db : &get_db_manager()) {}

  DatabaseManager& db() const { return *db_; }

 protected:
  // One unit of work: every public operation opens its own and commits it;
  // one that is left uncommitted rolls back.
  Transaction read_transaction() const { return db_->begin(TransactionMode::Read); }
  Transaction write_transaction() const { return db_->begin(TransactionMode::Write); }

 private:
  DatabaseManager* db_;
};

}  // namespace quorvan::storage
