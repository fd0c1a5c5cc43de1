/*
 * Implements the sliding-window rate limit and PolicyManager's check, which allows an action only
 * when its rate limit, if it has one, has room and every registered policy returns true. The
 * rate-limit table is built once at construction, from the defaults merged with the caller's
 * overrides. check holds the mutex only while it reads and updates a window, so the policy
 * functions run without the lock.
 */
#include "policy/policy_manager.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "policy/builtin_policies.hpp"

namespace quorvan::policy {

// Times at or before now - window_secs fall out of the window. With 2 calls per 60 s and calls
// admitted at 0 and 10, a call at 59 is refused; at 60 the call at 0 drops out, since 0 <= 0, and
// the new call is admitted.
bool RateLimit::check(double now) {
  const double cutoff = now - window_secs;
  while (!calls.empty() && calls.front() <= cutoff) calls.pop_front();
  // A refused call is not recorded, so refusals do not push the window forward.
  if (static_cast<int>(calls.size()) >= max_calls) return false;
  calls.push_back(now);
  return true;
}

const std::map<std::string, RateLimitRule, std::less<>> DEFAULT_RATE_LIMITS = {
    {"bash", {100, 60.0}},
    {"file_create", {200, 200.0}},
    {"edit_file_by_lines", {200, 200.0}},
    {"fetch_webpage", {60, 60.0}},
};

namespace {

// A window as a real number with at least one decimal: 60 -> "60.0".
std::string window_text(double seconds) {
  // fmt prints 60.0 as "60", which gets ".0" appended; "0.5" is left as it is, and forms such as
  // "1e+20", "inf" and "nan" contain one of e, n or i, so they get no suffix.
  std::string text = fmt::format("{}", seconds);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

PolicyManager::PolicyManager(const std::map<std::string, RateLimitRule, std::less<>>& rate_limits,
                             MonotonicClock clock)
    : clock_(std::move(clock)) {
  policies_.emplace_back("block_dangerous_bash", block_dangerous_bash);
  policies_.emplace_back("restrict_file_ops", restrict_file_ops);
  // A caller's entry replaces the default for the same action; for example {"bash", {10, 1.0}}
  // replaces 100/60 s, and any other action it names is added.
  std::map<std::string, RateLimitRule, std::less<>> rules = DEFAULT_RATE_LIMITS;
  for (const auto& [action, rule] : rate_limits) rules[action] = rule;
  for (const auto& [action, rule] : rules) {
    rate_limits_.emplace(action, RateLimit(rule.max_calls, rule.window_secs));
  }
}

PolicyResult PolicyManager::check(std::string_view action, const ordered_json& args) {
  {
    std::lock_guard lock(mutex_);
    auto it = rate_limits_.find(action);
    // Actions with no rate-limit entry are never limited, and the clock is read only when an entry
    // is found.
    if (it != rate_limits_.end() && !it->second.check(clock_())) {
      return {false, "Rate limit exceeded for '" + std::string(action) + "' (" +
                         std::to_string(it->second.max_calls) + " calls per " +
                         window_text(it->second.window_secs) + "s)"};
    }
  }
  // The policies run after the lock is released; they read only the list that was fixed at
  // construction.
  for (const auto& [name, policy] : policies_) {
    bool allowed = false;
    // A policy that throws counts as a refusal, and the reason names that policy, so one faulty
    // policy cannot let an action through.
    try {
      allowed = policy(action, args);
    } catch (const std::exception& e) {
      return {false, "Policy '" + name + "' raised exception: " + e.what()};
    } catch (...) {
      return {false, "Policy '" + name + "' raised exception: unknown error"};
    }
    if (!allowed)
      return {false, "Policy '" + name + "' denied action '" + std::string(action) + "'"};
  }
  return {true, ""};
}

std::vector<std::string> PolicyManager::policy_names() const {
  std::vector<std::string> names;
  for (const auto& entry : policies_) names.push_back(entry.first);
  return names;
}

}  // namespace quorvan::policy
