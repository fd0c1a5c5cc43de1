// The policy room owns what a model may touch: the shell and file policies, PolicyManager and its
// rate limits. It may use util, storage, config and prompts; the skill executor enforces it.
//
// The policy layer: per-action rate limits and an ordered list of policy
// functions that may refuse an action (a shell command, a file operation).
// One PolicyManager may be shared by threads: its rate-limit windows are
// guarded by a mutex, and the policy list is fixed at construction.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/json_util.hpp"

namespace quorvan::policy {

struct PolicyResult {
  bool allowed = true;
  std::string reason;  // empty when allowed
};

// Seconds on a monotonic clock.

// A sliding window: at most `max_calls` admitted calls within `window_secs`.
class RateLimit {
 public:
  RateLimit(int max_calls, double window_secs) : max_calls(max_calls), window_secs(window_secs) {}

  // Whether one more call is admitted at `now` (seconds, monotonic); the
  // call is recorded when it is. Not locked: PolicyManager guards its limits.
  bool check(double now);
  bool check() { return check(monotonic_seconds()); }

  int max_calls;
  double window_secs;
  std::deque<double> calls;  // times of the admitted calls still in the window
};

struct RateLimitRule {
  int max_calls;
  double window_secs;
};

// "bash" 100/60 s, "file_create" 200/200 s, "edit_file_by_lines" 200/200 s,
// "fetch_webpage" 60/60 s.
extern const std::map<std::string, RateLimitRule, std::less<>> DEFAULT_RATE_LIMITS;

// Answers true to allow the action, false to deny it; may throw.
using PolicyFunc = std::function<bool(std::string_view action, const ordered_json& args)>;

class PolicyManager {
 public:
  // Registers "block_dangerous_bash" then "restrict_file_ops", and one rate
  // limit per action of DEFAULT_RATE_LIMITS, replaced or extended by
  // `rate_limits`. `clock` times the rate-limit windows.
  explicit PolicyManager(const std::map<std::string, RateLimitRule, std::less<>>& rate_limits = {},
                         MonotonicClock clock = monotonic_seconds);

  // Rate limit first (an admitted call counts even when a policy then denies
  // it), then every policy in registration order; the first refusal wins.
  PolicyResult check(std::string_view action, const ordered_json& args);

  // The registered policy names, in order.
  std::vector<std::string> policy_names() const;

 private:
  std::vector<std::pair<std::string, PolicyFunc>> policies_;
  std::mutex mutex_;
  std::map<std::string, RateLimit, std::less<>> rate_limits_;
  MonotonicClock clock_;
};

}  // namespace quorvan::policy
