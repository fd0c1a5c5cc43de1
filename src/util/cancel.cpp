/*
 * Implements the token's cancellable wait and the source's cancel over the state they share.
 */
#include "util/cancel.hpp"

#include <thread>

namespace quorvan {

bool CancelToken::wait_for(std::chrono::milliseconds duration) const {
  if (!state_) {
    std::this_thread::sleep_for(duration);
    return false;
  }
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, duration, [&] { return state_->source.stop_requested(); });
}

void CancelSource::cancel() {
  {
    // Setting the flag under the waiters' lock means no waiter misses the wake-up between its
    // check and its sleep.
    std::lock_guard lock(state_->mutex);
    state_->source.request_stop();
  }
  state_->cv.notify_all();
}

}  // namespace quorvan
