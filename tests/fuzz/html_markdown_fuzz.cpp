// HTML to Markdown on arbitrary pages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "skill/tools/web_tools.hpp"

// Hands the raw bytes to html_to_markdown as an unterminated view that may hold NUL bytes, then
// drops the result; only a crash, hang or sanitizer report counts as failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorvan::skill::html_to_markdown(
      std::string_view(reinterpret_cast<const char*>(data), size));
  // libFuzzer expects 0 here; returning -1 would tell it to leave this input out of the corpus.
  return 0;
}
