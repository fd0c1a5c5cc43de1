// The terminal Markdown renderer on arbitrary model text, with and without
// colour, at a width taken from the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/markdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t width = 10 + data[0] % 200;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)quorvan::cli::render_markdown(text, width, quorvan::cli::Style(data[0] & 1));
  return 0;
}
