// Stream bytes, cut at a position taken from the input, through the SSE
// parser; every event is sanitised and read as a chunk the way the chat
// provider reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "llm/sse_parser.hpp"
#include "util/json_bounds.hpp"
#include "util/json_util.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  quorvan::llm::SseParser parser([](const std::string& event) {
    const std::string text = quorvan::utf8_valid(event) ? event : quorvan::utf8_sanitize(event);
    if (!quorvan::utf8_valid(text)) __builtin_trap();
    if (quorvan::find_nesting_over(text, quorvan::MAX_JSON_DEPTH)) return;
    auto chunk = quorvan::ordered_json::parse(text, nullptr, false);
    if (!chunk.is_discarded()) (void)quorvan::dump_compact(chunk);
  });
  const std::size_t first = cut < bytes.size() ? cut : bytes.size();
  parser.feed(std::string_view(bytes).substr(0, first));
  parser.feed(std::string_view(bytes).substr(first));
  parser.finish();
  return 0;
}
