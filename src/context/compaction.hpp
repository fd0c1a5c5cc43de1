// The two model-assisted operations that keep a message list within its
// token budget: `compress_message` replaces one oversized message by a
// summary of it, `compact_messages` replaces a whole list (except a leading
// system message) by one summary message. Both block on one completion call
// and never throw for a model failure: the input comes back unchanged and
// the reason is logged. Cancellation (quorvan::Cancelled) propagates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::llm {
class LLMClient;
}

namespace quorvan::context {

// System text of the compression call.
extern const char* const COMPRESS_SYSTEM_TEXT;
// System text of the compaction call.
extern const char* const COMPACT_SYSTEM_TEXT;
// First line of every summary message: the hint starts with this text.
inline constexpr const char* SUMMARY_HINT_PREFIX = "[历史摘要";
// Content prefix of a compressed message.
inline constexpr const char* COMPRESSED_PREFIX = "[compressed]";

// A message's content as text: the text itself, or for a list of content
// parts the text forms of its parts (the `text` of text parts, the compact
// JSON of any other part) joined with spaces; "" for a missing or null
// content; the compact JSON of any other value.
std::string content_as_text(const ordered_json& content);

// The message unchanged, or (when its content is a non-empty text of more
// than `max_message_tokens` tokens) a copy with the same role and other keys
// whose content is "[compressed]", a line feed and the model's summary of
// at most `summary_tokens` tokens. `client` null: the shared client.
ordered_json compress_message(const ordered_json& message, std::int64_t max_message_tokens,
                              std::int64_t summary_tokens = 800, llm::LLMClient* client = nullptr,
                              const CancelToken& cancel = {});

struct CompactResult {
  ordered_json messages;   // the new list (the input when nothing was compacted)
  std::size_t tokens = 0;  // count_tokens_messages of `messages`
  bool compacted = false;  // false when the list came back unchanged
};

// [leading system message if any, summary message] where the summary message
// has role "system" and content: "[历史摘要" (+ " — 完整记录已归档: " + archive
// path when given) + "]", a line feed and the model's summary of at most
// `summary_tokens` tokens. A list without messages after the leading system
// message, or any failure of the model call, gives the list unchanged.
CompactResult compact_messages(const ordered_json& messages, std::int64_t summary_tokens = 2000,
                               const std::optional<std::string>& archive_path = std::nullopt,
                               llm::LLMClient* client = nullptr, const CancelToken& cancel = {});

}  // namespace quorvan::context
