/*
 * Holds the circuit breaker's state machine: admit decides under the mutex whether a call may run
 * and whether it is a half-open trial, and the record_ functions move the state after the call
 * ends. Open turns into half-open lazily inside admit, once recovery_timeout seconds have passed
 * since the last failure; there is no timer.
 */
#include "llm/circuit_breaker.hpp"

#include <chrono>

#include "util/logger.hpp"

namespace quorvan::llm {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

CircuitBreaker::CircuitBreaker(CircuitBreakerConfig config, SecondsClock clock)
    : config_(config), clock_(std::move(clock)) {}

std::uint64_t CircuitBreaker::admit() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Open) {
    // The wait is measured from the last failure and must be strictly longer than
    // recovery_timeout.
    if (last_failure_time_ && clock_() - *last_failure_time_ > config_.recovery_timeout) {
      state_ = State::HalfOpen;
      half_open_calls_ = 0;
      ++half_open_period_;
      get_logger()->info("Circuit breaker entering half-open state");
    } else {
      throw LLMConnectionError("Circuit breaker is open");
    }
  }
  if (state_ == State::HalfOpen) {
    if (half_open_calls_ >= config_.half_open_max_calls) {
      throw LLMConnectionError("Circuit breaker half-open limit reached");
    }
    ++half_open_calls_;
    // Returns the number of the current half-open period, so that a cancelled trial can give its
    // slot back only within that same period.
    return half_open_period_;
  }
  // Closed calls are not trials; 0 makes record_cancelled do nothing.
  return 0;
}

void CircuitBreaker::record_success() {
  std::lock_guard lock(mutex_);
  if (state_ == State::HalfOpen) {
    state_ = State::Closed;
    failures_ = 0;
    half_open_calls_ = 0;
    get_logger()->info("Circuit breaker closed");
  }
}

void CircuitBreaker::record_failure() {
  std::lock_guard lock(mutex_);
  ++failures_;
  last_failure_time_ = clock_();
  // failures_ is not reset on opening, so in half-open a single failure is already at the
  // threshold and reopens the breaker. While it is open, failures only move last_failure_time_,
  // which delays recovery.
  if (failures_ >= config_.failure_threshold && state_ != State::Open) {
    state_ = State::Open;
    get_logger()->warn("Circuit breaker opened after {} failures", failures_);
  }
}

void CircuitBreaker::record_cancelled(std::uint64_t trial) {
  std::lock_guard lock(mutex_);
  // A trial from an earlier half-open period, or a call admitted while closed, gives nothing back.
  if (trial != 0 && state_ == State::HalfOpen && trial == half_open_period_ &&
      half_open_calls_ > 0) {
    --half_open_calls_;
  }
}

std::string CircuitBreaker::state() const {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::Closed:
      return "closed";
    case State::Open:
      return "open";
    case State::HalfOpen:
      return "half-open";
  }
  return "closed";
}

int CircuitBreaker::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

int CircuitBreaker::half_open_calls() const {
  std::lock_guard lock(mutex_);
  return half_open_calls_;
}

std::optional<double> CircuitBreaker::last_failure_time() const {
  std::lock_guard lock(mutex_);
  return last_failure_time_;
}

}  // namespace quorvan::llm
