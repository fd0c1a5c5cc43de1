// Typed access to the `sessions` table.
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
  // Set fields replace the stored ones; updated_at becomes now even when no
  // field is set. nullopt when the session does not exist.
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
