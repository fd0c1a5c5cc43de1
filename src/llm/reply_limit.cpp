#include "llm/reply_limit.hpp"

#include <algorithm>
#include <cmath>

#include "util/logger.hpp"

namespace quorvan::llm {
namespace {

// Character-class estimate: floor(ascii / 3.5 + cjk * 1.8 + other / 1.5).
std::int64_t estimate_text(const std::string& text) {
  std::int64_t ascii = 0, cjk = 0, other = 0;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 1;
    if (i + len > text.size()) len = 1;
    char32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
    if (len == 3) cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
    if (len == 4) cp = 0x10000;
    if (cp < 0x80) {
      ++ascii;
    } else if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3000 && cp <= 0x303F)) {
      ++cjk;
    } else {
      ++other;
    }
    i += len;
  }
  return static_cast<std::int64_t>(ascii / 3.5 + cjk * 1.8 + other / 1.5);
}

}  // namespace

// Until the shared BPE counter is available this counts the way it does
// without a tokenizer: the estimate of each message's text plus 4 per message.
std::int64_t count_message_tokens(const ordered_json& messages) {
  if (!messages.is_array()) return 0;
  std::int64_t total = 0;
  for (const auto& message : messages) {
    total += 4;
    if (!message.is_object() || !message.contains("content")) continue;
    const auto& content = message["content"];
    if (content.is_string()) {
      total += estimate_text(content.get<std::string>());
    } else if (content.is_array()) {
      for (const auto& part : content) {
        if (part.is_object() && part.value("type", ordered_json()) == "text" &&
            part.contains("text") && part["text"].is_string()) {
          total += estimate_text(part["text"].get<std::string>());
        }
      }
    }
  }
  return total;
}

std::int64_t compute_reply_limit(std::int64_t configured, std::int64_t context_window,
                                 std::int64_t input_tokens) {
  std::int64_t limit =
      std::max(std::min(configured, context_window - input_tokens), MIN_REPLY_TOKENS);
  if (limit < configured) {
    get_logger()->info("max_tokens capped: {} -> {} (context_window={}, input={})", configured,
                       limit, context_window, input_tokens);
  }
  return limit;
}

}  // namespace quorvan::llm
