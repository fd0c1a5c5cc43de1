/*
 * Trims white space from the ends of UTF-8 text, either ASCII plus several Unicode space
 * characters or ASCII alone, and lower-cases ASCII letters, working byte by byte.
 */
#include "util/text.hpp"

namespace quorvan {
namespace {

// Byte length of a white-space character at the start of `s`, or 0.
std::size_t space_at_start(std::string_view s) {
  // A truncated multi-byte sequence matches nothing and returns 0, so stripping stops there.
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80")) {
    return 3;
  }
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[2]);
    if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

// Byte length of a white-space character that ends `s`, or 0.
std::size_t space_at_end(std::string_view s) {
  // Each candidate length is accepted only when those final bytes form one whole space character,
  // so a lone trailing continuation byte is kept.
  for (std::size_t len : {1u, 2u, 3u}) {
    if (s.size() >= len && space_at_start(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string strip_whitespace(std::string_view text) {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  // Empty or all-space input has no first non-space byte; for "  hi\n" first is 2 and last is 3.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quorvan
