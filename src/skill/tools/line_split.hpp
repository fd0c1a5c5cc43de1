// Line splitting as the tools count lines: at "\r\n", "\n", "\r", "\v", "\f",
// "\x1c", "\x1d", "\x1e", U+0085, U+2028 and U+2029 (UTF-8 text).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvan::skill {

// The lines of `text`; with `keep_ends` each line keeps its break. A final
// break does not start another line; empty text has no lines.
std::vector<std::string> split_lines(std::string_view text, bool keep_ends = false);

// `text` without its invalid UTF-8 sequences (they are dropped, not replaced).
std::string utf8_drop_invalid(std::string_view text);

}  // namespace quorvan::skill
