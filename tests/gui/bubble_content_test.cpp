// What a chat bubble shows: Markdown detection, code blocks, inline
// segments, width and the line under the bubble.
#include "gui/widgets/bubble_content.hpp"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextFrame>
#include <QTextTable>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/chat_message.hpp"
#include "gui/widgets/ui_support.hpp"
#include "gui_fixture.hpp"

namespace quorvan::gui {
namespace {

using Kind = ContentPart::Kind;

// One row: trace name, input text, and the expected (kind, text) parts in order.
struct ContentCase {
  const char* name;
  std::string text;
  std::vector<std::pair<Kind, std::string>> parts;
};

// Inline markers, HTML <b> and <i> included, split the text into plain, bold, italic and code
// parts, with the spaces around plain parts dropped. Any block-level construct (heading, list,
// quote, link, table row, rule, fence at line start) keeps the whole text as one markdown part. A
// fence inside a line becomes a code_block part.
TEST(BubbleContent, Rules) {
  const std::vector<ContentCase> cases = {
      {"plain", "just words", {{Kind::plain, "just words"}}},
      {"bold in the middle",
       "before **middle** after",
       {{Kind::plain, "before"}, {Kind::bold, "middle"}, {Kind::plain, "after"}}},
      {"code then italic",
       "run `ls` *now*",
       {{Kind::plain, "run"}, {Kind::code, "ls"}, {Kind::italic, "now"}}},
      {"html tags",
       "<b>B</b> and <i>I</i>",
       {{Kind::bold, "B"}, {Kind::plain, "and"}, {Kind::italic, "I"}}},
      {"heading", "# Title\ntext", {{Kind::markdown, "# Title\ntext"}}},
      {"list item", "things:\n  - one", {{Kind::markdown, "things:\n  - one"}}},
      {"numbered", "1. first", {{Kind::markdown, "1. first"}}},
      {"quote", "> said", {{Kind::markdown, "> said"}}},
      {"link", "see [docs](http://x)", {{Kind::markdown, "see [docs](http://x)"}}},
      {"table row", "| a | b |", {{Kind::markdown, "| a | b |"}}},
      {"rule", "a\n---\nb", {{Kind::markdown, "a\n---\nb"}}},
      {"fence line", "```python\nprint(1)\n```", {{Kind::markdown, "```python\nprint(1)\n```"}}},
      {"inline fence",
       "see ```PY\nprint(1)``` end",
       {{Kind::plain, "see"}, {Kind::code_block, "print(1)"}, {Kind::plain, "end"}}},
      {"blank", "   ", {{Kind::plain, "   "}}},
      {"hash without space", "#hashtag", {{Kind::plain, "#hashtag"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = bubble_content(c.text);
    // ASSERT, not EXPECT: on a wrong count the loop below would index past the shorter list.
    ASSERT_EQ(parts.size(), c.parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].kind, c.parts[i].first) << i;
      EXPECT_EQ(parts[i].text, c.parts[i].second) << i;
    }
  }
  // The language of a code block is kept in lower case.
  EXPECT_EQ(bubble_content("x ```PY\ncode```")[1].language, "py");
  // Index 1 is the code block after the plain "x"; with no language tag it gets "text".
  EXPECT_EQ(bubble_content("x ```\ncode```")[1].language, "text");
}

// Every expectation follows one rule: 8 per ASCII character and 16 per CJK character, plus 40. The
// result is at least 120 and at most MAX_WIDTH, or at most the second argument when one is given.
TEST(BubbleContent, Width) {
  EXPECT_EQ(bubble_width("abc"), 120);                 // at least 120
  EXPECT_EQ(bubble_width(std::string(20, 'a')), 200);  // 20 x 8 + 40
  EXPECT_EQ(bubble_width("你好世界"), 120);            // 4 x 16 + 40, raised to 120
  // 80 for ten ASCII characters, plus 96 for six CJK ones, plus 40, is 216.
  EXPECT_EQ(bubble_width(std::string(10, 'a') + "你好你好你好"), 80 + 96 + 40);
  EXPECT_EQ(bubble_width(std::string(200, 'a')), MAX_WIDTH);
  // 200 x 8 + 40 = 1640 exceeds the cap, which the second argument sets to 300.
  EXPECT_EQ(bubble_width(std::string(200, 'a'), 300), 300);
}

// With true only HH:MM shows. Otherwise steps and duration follow in parentheses, a duration under
// a second in milliseconds (0.5 gives 500ms) and longer ones in seconds (1.5s).
TEST(BubbleContent, Footer) {
  const std::string at = "2026-03-04T09:05:33";
  EXPECT_EQ(bubble_footer(at, true, 3, 2.0), "09:05");
  EXPECT_EQ(bubble_footer(at, false, std::nullopt, std::nullopt), "09:05");
  // Taken from the catalogue, so it matches in whichever language is active.
  const std::string three = tp("chat.steps", 3, {{"count", "3"}});
  EXPECT_EQ(bubble_footer(at, false, 3, 0.5), "09:05 (" + three + ", 500ms)");
  EXPECT_EQ(bubble_footer(at, false, std::nullopt, 1.5), "09:05 (1.5s)");
  EXPECT_EQ(bubble_footer("", false, 2, std::nullopt),
            " (" + tp("chat.steps", 2, {{"count", "2"}}) + ")");
  // One catalogue at a time: the Chinese text in the Chinese one only.
  const std::string before = get_current_language();
  ASSERT_TRUE(set_language("zh-CN", false));
  EXPECT_EQ(bubble_footer(at, false, 3, 0.5), "09:05 (3步, 500ms)");
  ASSERT_TRUE(set_language("en-US", false));
  // A count of 1 takes the singular form and 3 the plural.
  EXPECT_EQ(bubble_footer(at, false, 1, std::nullopt), "09:05 (1 step)");
  EXPECT_EQ(bubble_footer(at, false, 3, std::nullopt), "09:05 (3 steps)");
  // Restores the language saved above, for the tests that run after this one.
  set_language(before, false);
}

}  // namespace
}  // namespace quorvan::gui

namespace quorvan::gui {
namespace {

// Rendering needs the test program's application (offscreen).
class RenderedBubble : public ::testing::Test {
 protected:
  // Runs before each test, so the application exists before any ChatMessage is built.
  void SetUp() override { testing::gui_app(); }
};

// The three inline span kinds stay in one text block, with their markers absent from the plain
// text.
TEST_F(RenderedBubble, InlineSpansShareOneParagraph) {
  ChatRow row;
  row.text = "Plain text with **bold** words and *italic* ones, then `code`.";
  ChatMessage message(row, dark_colors());
  message.layout(800);
  EXPECT_EQ(message.document().blockCount(), 1);
  EXPECT_EQ(message.document().toPlainText().toStdString(),
            "Plain text with bold words and italic ones, then code.");
}

// A table after a heading and a fenced code block must keep its header cells on one line and in
// bold.
TEST_F(RenderedBubble, ATableAfterACodeBlockKeepsItsHeaderRowLevel) {
  ChatRow row;
  row.text = "## Answer\n\n```\nprint(1)\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
  ChatMessage message(row, dark_colors());
  message.layout(800);
  QTextTable* table = nullptr;
  for (QTextFrame* frame : message.document().rootFrame()->childFrames()) {
    if (auto* found = qobject_cast<QTextTable*>(frame)) table = found;
  }
  ASSERT_NE(table, nullptr);
  auto* layout = message.document().documentLayout();
  // findBlock at a cell's first position gives the cell's first block.
  const QTextBlock a = message.document().findBlock(table->cellAt(0, 0).firstPosition());
  const QTextBlock b = message.document().findBlock(table->cellAt(0, 1).firstPosition());
  EXPECT_EQ(a.text().toStdString(), "a");
  // Equal tops mean the two header cells sit on the same level.
  EXPECT_EQ(layout->blockBoundingRect(a).top(), layout->blockBoundingRect(b).top());
  EXPECT_EQ(a.charFormat().fontWeight(), QFont::Bold);
}

}  // namespace
}  // namespace quorvan::gui
