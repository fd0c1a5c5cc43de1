// The reply limit ("max_tokens") of a request: what the context window
// leaves after the input, never above the profile's limit, never below 256.
#pragma once

#include <cstdint>
#include <functional>

#include "util/json_util.hpp"

namespace quorvan::llm {

inline constexpr std::int64_t MIN_REPLY_TOKENS = 256;

// Counts the tokens of a chat message list.
using TokenCounter = std::function<std::int64_t(const ordered_json& messages)>;

// The default counter: count_tokens_messages with the default encoding.
std::int64_t count_message_tokens(const ordered_json& messages);

// max(min(configured, context_window - input_tokens), 256); logs
// "max_tokens capped: ..." when the result is below `configured`.
std::int64_t compute_reply_limit(std::int64_t configured, std::int64_t context_window,
                                 std::int64_t input_tokens);

}  // namespace quorvan::llm
