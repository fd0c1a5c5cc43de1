// Display widths, wrapping, sanitising, panels and tables of the terminal
// layer.
#include <gtest/gtest.h>

#include "cli/line_input.hpp"

#include "cli/terminal.hpp"

namespace quorvan::cli {
namespace {

// Escape sequences count zero columns, each CJK character two, and a combining accent zero. For "📱
// Application": the emoji is 2, the space 1 and the word 11, giving 14. For "🛠️  Skills": the
// emoji with its selector is 2, the two spaces 2 and the word 6, giving 10.
TEST(Terminal, DisplayWidthCountsColumns) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"abc", 3},
      {"\x1b[1;36mabc\x1b[0m", 3},
      {"中文", 4},
      {"e\u0301", 1},
      {"📱 Application", 14},
      {"🛠️  Skills", 10},
      {"✓", 1},
      {"", 0},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
}

TEST(Terminal, WrapBreaksAtBlanksAndCarriesStyles) {
  // "one two" is exactly 7 columns and fits. A word wider than the limit is cut hard, so
  // "abcdefghij" at width 4 gives abcd, efgh, ij.
  EXPECT_EQ(wrap_text("one two three", 7), (std::vector<std::string>{"one two", "three"}));
  EXPECT_EQ(wrap_text("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  // An empty line between paragraphs is kept, and leading blanks of a line are not trimmed.
  EXPECT_EQ(wrap_text("a\n\nb", 10), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(wrap_text("  indented", 20), (std::vector<std::string>{"  indented"}));
  // Each character is two columns wide, so a width of 4 holds two of them.
  EXPECT_EQ(wrap_text("中文字符", 4), (std::vector<std::string>{"中文", "字符"}));
  // A style open at the break is closed and reopened.
  auto lines = wrap_text("\x1b[1mbold words here\x1b[0m", 10);
  ASSERT_EQ(lines.size(), 2u);
  // The first line gets a reset at its end, and the second line reopens \x1b[1m, so each line
  // renders on its own.
  EXPECT_EQ(lines[0], "\x1b[1mbold words\x1b[0m");
  EXPECT_EQ(lines[1], "\x1b[1mhere\x1b[0m");
}

TEST(Terminal, SanitizeNeutralisesControlCharacters) {
  // ESC and BEL become U+FFFD while tab and newline pass through. The rest of the escape sequence
  // stays as harmless visible text.
  EXPECT_EQ(sanitize_for_terminal("a\x1b[2Jb\tc\nd\x07"), "a\uFFFD[2Jb\tc\nd\uFFFD");
  // Bracket markup and non-ASCII text are left exactly as given.
  EXPECT_EQ(sanitize_for_terminal("[bold]x[/bold] 中"), "[bold]x[/bold] 中");
}

TEST(Terminal, StyleOffGivesPlainText) {
  EXPECT_EQ(Style(false).apply("1;36", "x"), "x");
  EXPECT_EQ(Style(true).apply("1;36", "x"), "\x1b[1;36mx\x1b[0m");
}

TEST(Terminal, PanelDrawsRoundedFrameWithTitle) {
  PanelOptions options;
  options.title = "T";
  options.title_left = true;
  options.width = 12;
  // Width 12 is the whole frame: 2 borders plus 10 inside. The body is one space, the 5 letters,
  // then 4 spaces of fill.
  std::string out = panel("hello", options, Style(false));
  EXPECT_EQ(out,
            "╭─ T ──────╮\n"
            "│ hello    │\n"
            "╰──────────╯\n");
  // With fit set, the width of 80 is ignored and the frame shrinks to the content: "ab" plus 2
  // padding on each side gives 6 inside and 8 in all.
  options.fit = true;
  options.title.clear();
  options.pad_x = 2;
  options.width = 80;
  EXPECT_EQ(panel("ab", options, Style(false)),
            "╭──────╮\n"
            "│  ab  │\n"
            "╰──────╯\n");
}

TEST(Terminal, RuleCentresTitle) {
  // " ab " takes 4 of the 10 columns, and the remaining 6 are split 3 and 3.
  EXPECT_EQ(rule("ab", 10, Style(false), sgr::CYAN), "─── ab ───");
}

TEST(Terminal, TableFitsAndWrapsCells) {
  TableOptions options;
  options.headers = {"Key", "Value"};
  options.max_width = 80;
  std::string out = table({{"a", "1"}, {"bb", "22"}}, options, Style(false));
  // Each column is its widest cell plus one blank on each side: "Value" gives 5 + 2 = 7.
  EXPECT_EQ(out,
            "┏━━━━━┳━━━━━━━┓\n"
            "┃ Key ┃ Value ┃\n"
            "┡━━━━━╇━━━━━━━┩\n"
            "│ a   │ 1     │\n"
            "│ bb  │ 22    │\n"
            "└─────┴───────┘\n");
  options.max_width = 20;
  std::string narrow = table({{"key", "one two three"}}, options, Style(false));
  // Walks the output line by line using the newline positions. Every line must fit in 20 columns,
  // and "three" must survive, which shows the cell wrapped rather than being cut.
  for (std::size_t start = 0, end; (end = narrow.find('\n', start)) != std::string::npos;
       start = end + 1) {
    EXPECT_LE(display_width(narrow.substr(start, end - start)), 20u) << narrow;
  }
  EXPECT_NE(narrow.find("three"), std::string::npos);
}

TEST(ChatPrompt, ColourIsMarkedAsZeroWidthForLineEditing) {
  // The third argument changes the marker after each escape sequence from \001 to \002. Turning
  // colour off, or passing false as the second argument, gives the prompt with no markers.
  EXPECT_EQ(chat_prompt(true, true), "\001\x1b[1;36m\001You \u203a \001\x1b[0m\001");
  EXPECT_EQ(chat_prompt(true, true, true), "\001\x1b[1;36m\002You \u203a \001\x1b[0m\002");
  EXPECT_EQ(chat_prompt(false, true), "You \u203a ");
  EXPECT_EQ(chat_prompt(true, false), "You \u203a ");
}

}  // namespace
}  // namespace quorvan::cli
