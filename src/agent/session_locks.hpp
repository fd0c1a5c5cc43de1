// One lock per session identifier, shared by every agent in the process, so
// that runs of one session never overlap (the desktop and the messaging
// bridge may both serve a session). Runs of different sessions proceed
// concurrently. Locks of sessions no run holds or waits for are released.
#pragma once

#include <memory>
#include <string>

#include "util/cancel.hpp"

namespace quorvan::agent {

class SessionRunLock {
 public:
  // Waits until no other run of `session_id` is active. Throws Cancelled
  // when `cancel` fires while waiting.
  explicit SessionRunLock(const std::string& session_id, const CancelToken& cancel = {});
  ~SessionRunLock();
  SessionRunLock(const SessionRunLock&) = delete;
  SessionRunLock& operator=(const SessionRunLock&) = delete;

  struct Entry;

 private:
  std::string session_id_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace quorvan::agent
