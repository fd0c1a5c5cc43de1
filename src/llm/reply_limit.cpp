/*
 * Sizes a request's reply budget from the context window and the counted input tokens.
 */
#include "llm/reply_limit.hpp"

#include <algorithm>

#include "util/logger.hpp"
#include "util/token_counter.hpp"

namespace quorvan::llm {

std::int64_t count_message_tokens(const ordered_json& messages) {
  return static_cast<std::int64_t>(count_tokens_messages(messages));
}

std::int64_t compute_reply_limit(std::int64_t configured, std::int64_t context_window,
                                 std::int64_t input_tokens) {
  // With configured 4096, window 8192 and input 6000 the limit is 2192; input over the window goes
  // negative and is raised to 256.
  std::int64_t limit =
      std::max(std::min(configured, context_window - input_tokens), MIN_REPLY_TOKENS);
  if (limit < configured) {
    get_logger()->info("max_tokens capped: {} -> {} (context_window={}, input={})", configured,
                       limit, context_window, input_tokens);
  }
  return limit;
}

}  // namespace quorvan::llm
