/*
 * Turns a provider's free-form error text into the matching LLMException subclass by lower-casing
 * it and testing keyword groups in a fixed order.
 */
#include "llm/llm_errors.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace quorvan::llm {
namespace {

// Plain substring search; an empty needle list returns false.
bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* needle) { return text.find(needle) != std::string::npos; });
}

}  // namespace

std::unique_ptr<LLMException> map_llm_error(const std::string& text,
                                            const std::optional<std::string>& model,
                                            std::optional<double> retry_after) {
  std::string lower = text;
  // The unsigned char cast keeps std::tolower defined for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // First match wins: "connection timeout" becomes a timeout error because this test runs before
  // the connection test.
  if (contains_any(lower, {"timeout"})) {
    return std::make_unique<LLMTimeoutError>("LLM request timeout", model);
  }
  if (contains_any(lower, {"rate limit", "429"})) {
    return std::make_unique<LLMRateLimitError>("Rate limit exceeded", model, retry_after);
  }
  if (contains_any(lower, {"connection", "network"})) {
    return std::make_unique<LLMConnectionError>("Connection error", model);
  }
  if (contains_any(lower, {"authentication", "401", "403"})) {
    return std::make_unique<LLMAuthenticationError>("Authentication failed", model);
  }
  if (contains_any(lower, {"content filter", "moderation"})) {
    return std::make_unique<LLMContentFilterError>("Content filtered", model);
  }
  // Unrecognised text keeps its own wording and is marked retryable.
  return std::make_unique<LLMException>(text, model, true);
}

}  // namespace quorvan::llm
