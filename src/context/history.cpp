/*
 * Trims, selects and summarises a stored conversation, a JSON array of role/content messages,
 * oldest first. Each function takes the array by const reference and returns a new array or
 * string; roles and contents are read through the two helpers below, and text is measured with
 * count_tokens. The cut walks from the newest message backwards against a token budget, the
 * selection picks a slice by mode, and the summary collects recent user and assistant lines newest
 * first, then reverses them so they read oldest first.
 */
#include "context/history.hpp"

#include <algorithm>
#include <vector>

#include "context/compaction.hpp"
#include "util/text.hpp"
#include "util/token_counter.hpp"
#include "util/utf8.hpp"

namespace quorvan::context {

namespace {

// A non-object message, or a missing or non-string role, gives "", which matches none of the role
// tests below, so such messages are dropped by every role filter.
std::string role_of(const ordered_json& message) {
  if (!message.is_object()) return {};
  auto role = message.find("role");
  return role != message.end() && role->is_string() ? role->get<std::string>() : std::string();
}

std::string text_of(const ordered_json& message) {
  if (!message.is_object()) return {};
  auto content = message.find("content");
  return content != message.end() ? content_as_text(*content) : std::string();
}

// The comparison keeps the unsigned subtraction from wrapping. With n of 4, a 10-message history
// gives start 6 and copies elements 6 to 9; a 3-message history gives start 0 and copies all
// three.
ordered_json last_n(const ordered_json& history, std::size_t n) {
  ordered_json out = ordered_json::array();
  const std::size_t start = history.size() > n ? history.size() - n : 0;
  for (std::size_t i = start; i < history.size(); ++i) out.push_back(history[i]);
  return out;
}

}  // namespace

ordered_json cut_history_to_budget(const ordered_json& messages, std::int64_t budget) {
  if (!messages.is_array()) return ordered_json::array();
  // A non-positive budget returns the input unchanged, not an empty array.
  if (budget <= 0) return messages;
  std::int64_t used = 0;
  std::size_t keep_from = messages.size();
  // Example: budget 100, newest messages costing 40, 50 and 30 tokens. The first two fit (used
  // 90), the third would make 120, so the walk stops there even if an older message costs only 5.
  while (keep_from > 0) {
    const auto tokens = static_cast<std::int64_t>(count_tokens(text_of(messages[keep_from - 1])));
    if (used + tokens > budget) break;
    used += tokens;
    --keep_from;
  }
  // When every message fits, the input itself is returned.
  if (keep_from == 0) return messages;
  ordered_json kept = ordered_json::array();
  for (std::size_t i = keep_from; i < messages.size(); ++i) kept.push_back(messages[i]);
  return kept;
}

bool is_direct_mode(const std::string& mode) {
  return mode == "direct" || mode == "interrupt";
}

ordered_json select_history(const ordered_json& history, const std::string& mode,
                            bool intent_shifted) {
  if (!history.is_array() || history.empty()) return ordered_json::array();
  // The direct modes ignore intent_shifted.
  if (is_direct_mode(mode)) return last_n(history, 4);
  if (intent_shifted) {
    ordered_json out = ordered_json::array();
    // Filtering happens after taking four, so fewer may remain: three tool messages among the last
    // four leave one message.
    for (const auto& message : last_n(history, 4)) {
      const std::string role = role_of(message);
      if (role == "user" || role == "assistant") out.push_back(message);
    }
    return out;
  }
  return history;
}

std::string build_history_summary(const ordered_json& history, int max_rounds,
                                  std::int64_t max_tokens) {
  if (!history.is_array() || history.empty()) return NO_PRIOR_CONTEXT;
  std::vector<const ordered_json*> relevant;
  for (const auto& message : history) {
    const std::string role = role_of(message);
    if ((role == "user" || role == "assistant") && !strip_whitespace(text_of(message)).empty()) {
      relevant.push_back(&message);
    }
  }
  // Each round is two messages. A max_rounds of 0 or less makes take 0 and start equal to
  // relevant.size(), so the loop never runs and NO_PRIOR_CONTEXT is returned.
  const std::size_t take = max_rounds > 0 ? 2 * static_cast<std::size_t>(max_rounds) : 0;
  const std::size_t start = relevant.size() > take ? relevant.size() - take : 0;

  std::vector<std::string> lines;  // newest first
  std::int64_t remaining = max_tokens;
  for (std::size_t i = relevant.size(); i > start; --i) {
    const ordered_json& message = *relevant[i - 1];
    const std::string role = role_of(message);
    const std::string content = strip_whitespace(text_of(message));
    const auto tokens = static_cast<std::int64_t>(count_tokens(content));
    if (tokens <= remaining) {
      lines.push_back(role + ": " + content);
      remaining -= tokens;
      continue;
    }
    // Example: 20 tokens left gives a 60-character cut plus "..."; 15 tokens give 45, not above
    // 50, so the message is dropped. Either way the walk stops, so older messages never use
    // leftover budget.
    const std::int64_t chars = remaining * 3;
    if (chars > 50) {
      lines.push_back(role + ": " + utf8_truncate(content, static_cast<std::size_t>(chars)) +
                      "...");
    }
    break;
  }
  if (lines.empty()) return NO_PRIOR_CONTEXT;
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

}  // namespace quorvan::context
