// Short random identifiers for labelling a run (in logs) before its session
// exists. Stored sessions use UUIDs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorvan::storage {

inline constexpr std::string_view ID_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t ID_LENGTH = 8;
inline constexpr int kMaxSessionIdAttempts = 100;

// ID_LENGTH characters of ID_CHARS from a cryptographically secure source,
// not in `existing` (when given). Throws std::runtime_error "Failed to
// generate unique session ID after 100 attempts".
std::string generate_session_id(const std::unordered_set<std::string>* existing = nullptr);

// The same with a predicate that tells whether a candidate is taken; it is
// asked once per candidate drawn.
std::string generate_session_id(const std::function<bool(const std::string&)>& is_taken);

}  // namespace quorvan::storage
