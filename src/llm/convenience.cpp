/*
 * Wraps LLMClient::async_chat for callers that need only the answer's text, either on a given
 * client or on a shared, lazily created process-wide client, and checks text for tool-call markup
 * tokens.
 */
#include "llm/convenience.hpp"

#include <memory>
#include <mutex>

namespace quorvan::llm {

// The client is created once under the mutex and never reset, so the returned reference stays
// valid for the life of the process.
LLMClient& shared_llm_client() {
  static std::mutex mutex;
  static std::unique_ptr<LLMClient> client;
  std::lock_guard lock(mutex);
  if (!client) client = std::make_unique<LLMClient>();
  return *client;
}

std::string chat_completions_async(LLMClient& client, const std::string& system_text,
                                   const ordered_json& messages,
                                   std::optional<std::int64_t> max_tokens,
                                   const CancelToken& cancel) {
  ChatOptions options;
  if (!system_text.empty()) options.system = system_text;
  // max_tokens in extra ends up among the body overrides, which replace the limit that prepare
  // computes.
  if (max_tokens) options.extra["max_tokens"] = *max_tokens;
  // Content that is absent or not a string gives "".
  return client.async_chat(messages, options, cancel).content.value_or("");
}

std::string chat_completions_async(const std::string& system_text, const ordered_json& messages,
                                   std::optional<std::int64_t> max_tokens,
                                   const CancelToken& cancel) {
  return chat_completions_async(shared_llm_client(), system_text, messages, max_tokens, cancel);
}

std::string chat_completions(const std::string& system_text, const ordered_json& messages) {
  return chat_completions_async(system_text, messages);
}

bool looks_like_tool_call_text(const std::string& text) {
  if (text.empty()) return false;
  for (const char* marker : TOOL_CALL_MARKERS) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quorvan::llm
