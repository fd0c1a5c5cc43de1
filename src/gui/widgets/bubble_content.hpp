// What a chat bubble shows, decided from its text alone: one Markdown view
// when the text uses block Markdown, otherwise code blocks and inline
// segments (plain, bold, italic, code), each standing on its own line; the
// bubble's width and the line under it. No widgets here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::gui {

struct ContentPart {
  enum class Kind { markdown, plain, bold, italic, code, code_block };
  Kind kind;
  std::string text;
  std::string language;  // code blocks only: lower case, "text" when none
};

// Whether the text holds a heading, list item, quote, link, table row, rule
// or code fence line.
bool has_block_markdown(std::string_view text);

// The inline rule: backtick code, **bold**, *italic*, <b>bold</b>,
// <i>italic</i>, applied in that order to the plain pieces left; empty plain
// pieces dropped.
std::vector<ContentPart> inline_segments(const std::string& text);

// The bubble's content controls, in order; never empty (the whole text as
// one plain part when the rules yield nothing).
std::vector<ContentPart> bubble_content(const std::string& text);

inline constexpr int MAX_WIDTH = 700;
// Chinese (U+4E00..U+9FFF) x 16 + other characters x 8 + 40, within
// [120, max_width].
int bubble_width(std::string_view text, int max_width = MAX_WIDTH);

// "HH:MM" and, for answers with steps or a duration, " (3步, 1.5s)".
// `local_time` is "YYYY-MM-DDTHH:MM..." (ISO text) or empty.
std::string bubble_footer(const std::string& local_time, bool is_user, std::optional<int> steps,
                          std::optional<double> duration_seconds);

}  // namespace quorvan::gui
