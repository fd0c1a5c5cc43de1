// Cancellation passed down a call chain. A default-constructed token can never
// fire; a CancelSource hands out tokens that fire together when it cancels.
// Blocking work polls `cancelled()` between steps (HTTP progress callbacks,
// loops) or waits with `wait_for`, which wakes as soon as cancel() is called.
//
// Threads: tokens and sources are cheap copies of one shared state and may be
// used from any thread at once; cancel() may be called from any thread (not
// from a signal handler: post to a thread that calls it). A token keeps the
// state alive, so it may outlive its source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace quorvan {

class CancelToken {
 public:
  CancelToken() = default;

  bool cancelled() const { return state_ && state_->source.stop_requested(); }
  bool can_cancel() const { return state_ != nullptr; }
  std::stop_token stop_token() const {
    return state_ ? state_->source.get_token() : std::stop_token{};
  }

  // Sleeps up to `duration`; returns true when cancelled (early or before).
  bool wait_for(std::chrono::milliseconds duration) const;

 private:
  friend class CancelSource;
  struct State {
    std::stop_source source;
    std::mutex mutex;
    std::condition_variable cv;
  };
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancelSource {
 public:
  CancelSource() : state_(std::make_shared<CancelToken::State>()) {}
  CancelToken token() const { return CancelToken(state_); }
  void cancel();
  bool cancelled() const { return state_->source.stop_requested(); }

 private:
  std::shared_ptr<CancelToken::State> state_;
};

// Thrown by operations that stop because their token fired.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace quorvan
