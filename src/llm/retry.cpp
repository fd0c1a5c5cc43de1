/*
 * Computes back-off delays and waits for them cancellably.
 */
#include "llm/retry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvan::llm {

double retry_wait(const RetryConfig& config, int attempt, std::optional<double> retry_after) {
  // Defaults at attempt 2 give 4 s; a retry_after of 10 gives 10, and one of 90 gives 60.
  double wait =
      std::min(config.base_delay * std::pow(config.exponential_base, attempt), config.max_delay);
  if (retry_after && *retry_after > wait) wait = std::min(*retry_after, config.max_delay);
  return std::max(wait, 0.0);
}

void sleep_cancellable(double seconds, const CancelToken& cancel) {
  // Rounded to whole milliseconds.
  auto ms = std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
  if (cancel.wait_for(ms)) throw Cancelled();
}

}  // namespace quorvan::llm
