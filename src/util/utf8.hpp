// Code-point based text helpers. Lengths that are cut are counted in Unicode
// code points, never bytes; invalid bytes count as one code point each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvan {

// Number of code points in `text`.
std::size_t utf8_length(std::string_view text);

// The first `max_chars` code points of `text` (never splits a sequence).
std::string utf8_truncate(std::string_view text, std::size_t max_chars);

// Byte offset of the code point with index `chars` (text.size() when past the end).
std::size_t utf8_offset(std::string_view text, std::size_t chars);

// Whether `text` is well-formed UTF-8.
bool utf8_valid(std::string_view text);

// `text` with every invalid byte sequence replaced by U+FFFD.
std::string utf8_sanitize(std::string_view text);

// `text` with C0 control characters (except new line and tab), DEL, C1
// controls and invalid bytes replaced by U+FFFD, so that text from outside
// cannot move the cursor, restyle the terminal or write to its clipboard.
std::string sanitize_for_terminal(std::string_view text);

}  // namespace quorvan
