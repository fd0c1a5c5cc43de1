// Markdown (CommonMark with the GitHub tables, strikethrough, autolinks and
// task lists) rendered as styled terminal text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/terminal.hpp"

namespace quorvan::cli {

// Lines of at most `width` columns joined with new lines, no trailing new
// line. Headings are bold (the first level also underlined), emphasis
// italic, strong text bold, inline code and code blocks cyan, lists carry
// bullets or numbers, block quotes a bar, tables a frame. Without colour the
// same layout comes out as plain text. Control characters of the input are
// neutralised first (see sanitize_for_terminal).
std::string render_markdown(std::string_view markdown, std::size_t width, const Style& style);

}  // namespace quorvan::cli
