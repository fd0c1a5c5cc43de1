/*
 * Draws short identifiers from ID_CHARS by rejection sampling over secure random bytes. It retries
 * until a caller-supplied check reports the candidate free or the attempt limit runs out.
 */
#include "storage/session_id.hpp"

#include <array>
#include <stdexcept>

#include "util/uuid.hpp"

namespace quorvan::storage {
namespace {

// Bytes at or above this bound are redrawn so that every character of the
// 36-letter alphabet is equally likely.
constexpr unsigned kUnbiasedBound = 256 - 256 % ID_CHARS.size();

std::string random_candidate() {
  std::string id;
  id.reserve(ID_LENGTH);
  std::array<unsigned char, 32> buffer{};
  // Refills 32 bytes per round; bytes left after the eighth character are discarded.
  while (id.size() < ID_LENGTH) {
    secure_random_bytes(buffer.data(), buffer.size());
    for (unsigned char byte : buffer) {
      // The bound is 256 - 256 % 36 = 252 = 7 × 36, so bytes 252 to 255 are dropped and each
      // character keeps exactly seven byte values.
      if (byte >= kUnbiasedBound) continue;
      id.push_back(ID_CHARS[byte % ID_CHARS.size()]);
      if (id.size() == ID_LENGTH) break;
    }
  }
  return id;
}

}  // namespace

std::string generate_session_id(const std::function<bool(const std::string&)>& is_taken) {
  for (int attempt = 0; attempt < kMaxSessionIdAttempts; ++attempt) {
    std::string candidate = random_candidate();
    // An empty predicate accepts the first candidate.
    if (!is_taken || !is_taken(candidate)) return candidate;
  }
  throw std::runtime_error("Failed to generate unique session ID after " +
                           std::to_string(kMaxSessionIdAttempts) + " attempts");
}

std::string generate_session_id(const std::unordered_set<std::string>* existing) {
  // A null set becomes an empty predicate, so no uniqueness check is made.
  if (!existing) return generate_session_id(std::function<bool(const std::string&)>());
  return generate_session_id(
      [existing](const std::string& candidate) { return existing->count(candidate) > 0; });
}

}  // namespace quorvan::storage
