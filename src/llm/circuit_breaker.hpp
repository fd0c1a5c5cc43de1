// A circuit breaker around whole call sequences: after `failure_threshold`
// failed sequences it rejects calls for `recovery_timeout` seconds, then
// admits up to `half_open_max_calls` trial calls; the first success closes
// it, any failure reopens it. Failures accumulate over the breaker's life
// until a half-open trial succeeds (a success while closed resets nothing).
//
// The open period is short (2 s): while the model is down, calls fail at
// once, and at most a few trial calls every two seconds reach it, so that
// answers resume within seconds of the model's recovery.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "llm/llm_errors.hpp"
#include "util/cancel.hpp"

namespace quorvan::llm {

struct CircuitBreakerConfig {
  int failure_threshold = 5;
  double recovery_timeout = 2.0;  // seconds
  int half_open_max_calls = 3;
};

// Wall-clock seconds; injectable for tests.
using SecondsClock = std::function<double()>;
double wall_clock_seconds();

// Threads: one breaker is shared by every request of a client, on any
// thread; its state and counters are guarded by `mutex_`, and the clock is
// called under that lock, so it must not call back into the breaker.
class CircuitBreaker {
 public:
  explicit CircuitBreaker(CircuitBreakerConfig config = {},
                          SecondsClock clock = wall_clock_seconds);

  // Runs `call` under the breaker. Rejections throw LLMConnectionError
  // ("Circuit breaker is open" / "Circuit breaker half-open limit reached")
  // before the call and are not failures. A call that ends in
  // quorvan::Cancelled is neither a success nor a failure; a half-open trial
  // cancelled that way gives its slot back.
  template <typename F>
  auto call(F&& call) -> decltype(call()) {
    const std::uint64_t trial = admit();
    try {
      if constexpr (std::is_void_v<decltype(call())>) {
        call();
        record_success();
        return;
      } else {
        auto result = call();
        record_success();
        return result;
      }
    } catch (const Cancelled&) {
      record_cancelled(trial);
      throw;
    } catch (...) {
      record_failure();
      throw;
    }
  }

  // "closed", "open" or "half-open".
  std::string state() const;
  int failures() const;
  int half_open_calls() const;
  std::optional<double> last_failure_time() const;

 private:
  enum class State { Closed, Open, HalfOpen };
  // The half-open period the admitted call is a trial of, 0 for none.
  std::uint64_t admit();
  void record_success();
  void record_failure();
  void record_cancelled(std::uint64_t trial);

  CircuitBreakerConfig config_;
  SecondsClock clock_;
  mutable std::mutex mutex_;
  State state_ = State::Closed;
  int failures_ = 0;
  std::optional<double> last_failure_time_;
  int half_open_calls_ = 0;
  // Counts state changes into half-open, so that a trial admitted in an
  // earlier half-open period does not give back a slot of the current one.
  std::uint64_t half_open_period_ = 0;
};

}  // namespace quorvan::llm
