// Retry timing of non-streamed model calls: exponential back-off, capped,
// raised to the provider's Retry-After.
#pragma once

#include <functional>
#include <optional>

#include "util/cancel.hpp"

namespace quorvan::llm {

struct RetryConfig {
  int max_retries = 3;  // attempts = max_retries + 1
  double base_delay = 1.0;
  double max_delay = 60.0;
  double exponential_base = 2.0;
};

// Seconds to wait after failed attempt `attempt` (counted from 0):
// min(base_delay * exponential_base^attempt, max_delay), raised to
// `retry_after` when given; a `retry_after` beyond max_delay counts as
// max_delay so that one answer cannot park a call for hours.
double retry_wait(const RetryConfig& config, int attempt, std::optional<double> retry_after);

// Waits between attempts; throws quorvan::Cancelled when `cancel` fires.
using Sleeper = std::function<void(double seconds, const CancelToken& cancel)>;

// The real wait: CancelToken::wait_for.
void sleep_cancellable(double seconds, const CancelToken& cancel);

}  // namespace quorvan::llm
