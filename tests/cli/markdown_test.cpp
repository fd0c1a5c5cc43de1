// Markdown rendered for the terminal, with and without colour.
#include <gtest/gtest.h>

#include "cli/markdown.hpp"

namespace quorvan::cli {
namespace {

struct MarkdownCase {
  const char* name;
  const char* markdown;
  const char* plain;  // rendered at 40 columns without colour
};

// Example from the wrapped case: "one" through "eight" is 39 columns, and adding " nine" would
// make 44, so the break falls before nine. Table columns are padded to their widest cell plus one
// space on each side, and the escape byte becomes U+FFFD.
const MarkdownCase kCases[] = {
    {"paragraph", "Hello *there*, **friend**.", "Hello there, friend."},
    {"wrapped", "one two three four five six seven eight nine ten eleven",
     "one two three four five six seven eight\nnine ten eleven"},
    {"headings", "# Title\n\nText\n\n## Sub", "Title\n\nText\n\nSub"},
    {"bullets", "- a\n- b\n  - c", "• a\n• b\n  • c"},
    {"ordered", "3. x\n4. y", "3. x\n4. y"},
    {"tasks", "- [x] done\n- [ ] todo", "☑ done\n☐ todo"},
    {"code block", "```python\nprint('hi')\n  x = 1\n```", "  print('hi')\n    x = 1"},
    {"inline code", "Run `ls -l` now", "Run ls -l now"},
    {"quote", "> quoted", "▌ quoted"},
    {"rule", "a\n\n---\n\nb", "a\n\n────────────────────────────────────────\n\nb"},
    {"link", "[site](https://example.com)", "site (https://example.com)"},
    {"strike", "~~gone~~", "gone"},
    {"table", "| A | B |\n|---|---|\n| 1 | two |",
     "┌───┬─────┐\n│ A │ B   │\n├───┼─────┤\n│ 1 │ two │\n└───┴─────┘"},
    {"control characters", "a\x1b[2Jb", "a\uFFFD[2Jb"},
    {"markup-like text", "[bold]x[/bold]", "[bold]x[/bold]"},
};

TEST(Markdown, RendersBlocksAsPlainText) {
  for (const auto& c : kCases) {
    // Style(false) means no escape sequences, so plain output is compared byte for byte.
    EXPECT_EQ(render_markdown(c.markdown, 40, Style(false)), c.plain) << c.name;
  }
}

TEST(Markdown, StylesWithColour) {
  Style colour(true);
  // Standard terminal codes: 1 is bold, 3 italic, 4 underline, 36 cyan and 0 reset. Each styled
  // run ends with a reset.
  EXPECT_EQ(render_markdown("# T", 40, colour), "\x1b[1;4mT\x1b[0m");
  EXPECT_EQ(render_markdown("*a* **b**", 40, colour), "\x1b[3ma\x1b[0m \x1b[1mb\x1b[0m");
  // Nested emphasis closes the outer style and reopens it combined as 1;3, instead of stacking
  // codes.
  EXPECT_EQ(render_markdown("**a *b***", 40, colour), "\x1b[1ma \x1b[0m\x1b[1;3mb\x1b[0m");
  EXPECT_EQ(render_markdown("`x`", 40, colour), "\x1b[1;36mx\x1b[0m");
  // A fenced block is indented two spaces, and only the code text is coloured.
  EXPECT_EQ(render_markdown("```\ncode\n```", 40, colour), "  \x1b[36mcode\x1b[0m");
}

TEST(Markdown, LinesStayWithinWidth) {
  std::string text =
      "A long paragraph with enough words to need several lines at a narrow width.\n\n"
      "- a list item that also runs longer than the width allows for one line\n\n"
      "| Column one | Column two |\n|---|---|\n| some longer cell text | more text here |\n";
  // Colour is on, so lines carry escape sequences. The check uses display_width, not the byte
  // length.
  std::string out = render_markdown(text, 24, Style(true));
  std::size_t start = 0;
  // Walks every line, including the last one after the final newline. start <= size also covers an
  // empty tail.
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    std::string line =
        out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(display_width(line), 24u) << line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace
}  // namespace quorvan::cli
