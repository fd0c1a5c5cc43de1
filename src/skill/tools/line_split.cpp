/*
 * Splits text into lines at each break that break_length recognises, including the UTF-8 forms of
 * U+0085, U+2028 and U+2029, and strips invalid UTF-8 sequences. Multi-byte breaks are matched
 * whole, and other lead bytes are stepped over one byte at a time.
 */
#include "skill/tools/line_split.hpp"

#include "util/utf8.hpp"

namespace quorvan::skill {

namespace {

// Length of the line break starting at `i`, or 0.
std::size_t break_length(std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '\r':
      // "\r\n" is one two-byte break, so it never yields an empty line between the two bytes.
      return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f':
    case 0x1c:
    case 0x1d:
    case 0x1e:
      return 1;
    case 0xC2:
      return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    case 0xE2:
      if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const unsigned char third = static_cast<unsigned char>(text[i + 2]);
        if (third == 0xA8 || third == 0xA9) return 3;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text, bool keep_ends) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    std::size_t length = break_length(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    // With keep_ends the cut runs through the break: "a\r\nb" gives "a\r\n", then "b".
    lines.emplace_back(text.substr(start, (keep_ends ? i + length : i) - start));
    i += length;
    start = i;
  }
  // Only trailing text with no break adds a line, so "a\n" gives just "a".
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string utf8_drop_invalid(std::string_view text) {
  if (utf8_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The high bits of a lead byte give the sequence length, and a continuation byte gives 0 and
    // is dropped.
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 0;
    if (length && i + length <= text.size() && utf8_valid(text.substr(i, length))) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace quorvan::skill
