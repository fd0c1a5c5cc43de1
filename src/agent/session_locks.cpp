/*
 * Serialises runs per session identifier through a process-wide map of entries, guarded by one
 * mutex and one condition variable. An entry exists only while some run holds or waits for it,
 * counted by `users`, so the map keeps no identifiers of sessions that are idle.
 */
#include "agent/session_locks.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace quorvan::agent {

struct SessionRunLock::Entry {
  bool busy = false;
  int users = 0;  // holder plus waiters
};

namespace {
struct Registry {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, std::shared_ptr<SessionRunLock::Entry>> entries;
};
Registry& registry() {
  static Registry instance;
  return instance;
}
}  // namespace

SessionRunLock::SessionRunLock(const std::string& session_id, const CancelToken& cancel)
    : session_id_(session_id) {
  Registry& reg = registry();
  std::unique_lock lock(reg.mutex);
  auto& slot = reg.entries[session_id];
  if (!slot) slot = std::make_shared<Entry>();
  entry_ = slot;
  ++entry_->users;
  while (entry_->busy) {
    if (cancel.cancelled()) {
      if (--entry_->users == 0) reg.entries.erase(session_id_);
      throw Cancelled();
    }
    // Waits in 50 ms slices rather than indefinitely, so a cancellation is noticed even when no
    // lock is released meanwhile.
    reg.released.wait_for(lock, std::chrono::milliseconds(50));
  }
  entry_->busy = true;
}

SessionRunLock::~SessionRunLock() {
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    entry_->busy = false;
    if (--entry_->users == 0) reg.entries.erase(session_id_);
  }
  reg.released.notify_all();
}

}  // namespace quorvan::agent
