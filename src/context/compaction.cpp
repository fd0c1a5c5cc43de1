#include "context/compaction.hpp"

#include "util/token_counter.hpp"

namespace quorvan::context {

const char* const COMPRESS_SYSTEM_TEXT = "";
const char* const COMPACT_SYSTEM_TEXT = "";

std::string content_as_text(const ordered_json& content) {
  return content.is_string() ? content.get<std::string>() : std::string();
}

ordered_json compress_message(const ordered_json& message, std::int64_t, std::int64_t,
                              llm::LLMClient*, const CancelToken&) {
  return message;
}

CompactResult compact_messages(const ordered_json& messages, std::int64_t,
                               const std::optional<std::string>&, llm::LLMClient*,
                               const CancelToken&) {
  return {messages, count_tokens_messages(messages), false};
}

}  // namespace quorvan::context
