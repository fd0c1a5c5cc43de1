#include "util/utf8.hpp"

namespace quorvan {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when invalid.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::size_t step(std::string_view s, std::size_t i) {
  std::size_t n = valid_sequence_length(s, i);
  return n == 0 ? 1 : n;
}

}  // namespace

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += step(text, i)) ++count;
  return count;
}

std::size_t utf8_offset(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  while (chars > 0 && i < text.size()) {
    i += step(text, i);
    --chars;
  }
  return i;
}

std::string utf8_truncate(std::string_view text, std::size_t max_chars) {
  return std::string(text.substr(0, utf8_offset(text, max_chars)));
}

bool utf8_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = valid_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = valid_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string sanitize_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = valid_sequence_length(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    bool control = n == 0;
    if (n == 1) control = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (n == 2) control = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (control) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, n));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace quorvan
