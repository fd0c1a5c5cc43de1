// The store of the `sessions` table: typed records in, typed records out.
// The agent and every front end create, list, open, rename and delete
// sessions through it; a JSON view of a session is built only where one is
// handed onward (the command line's export).
//
// Threads: an instance holds only its database manager, so it may be used
// from any thread, and by several at once; each call opens its own
// transaction on the calling thread's connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/base_service.hpp"
#include "storage/records.hpp"

namespace quorvan::storage {

class SessionService : public BaseService {
 public:
  using BaseService::BaseService;

  // Status "active", counters 0, both timestamps now.
  SessionRead create(const SessionCreate& data);
  std::optional<SessionRead> get(const std::string& id);
  bool exists(const std::string& id);
  // Set fields replace the stored ones (`meta_info_merge` is merged by key
  // into the stored meta_info, read and written in one transaction, so
  // concurrent merges lose no entry); updated_at becomes now even when no
  // field is set. The stored session, or nullopt when it does not exist.
  std::optional<SessionRead> update(const std::string& id, const SessionUpdate& data);
  // Removes the session with its conversations; false when absent.
  bool remove(const std::string& id);
  // Most recently updated first.
  std::vector<SessionRead> list_recent(int limit = 20);
  std::vector<SessionRead> list_by_status(const std::string& status, int limit = 100);

 private:
  static std::optional<SessionRead> fetch(Transaction& tx, const std::string& id);
};

}  // namespace quorvan::storage
