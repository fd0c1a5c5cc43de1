// The finished blocks of a streaming answer: the frozen document's widget is
// as tall as the document's layout once the answer row is laid out, and the
// re-rendered tail sits below it, whatever block the frozen part ends with.
#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QTextDocument>
#include <cmath>
#include <memory>

#include "gui/controllers/message_renderer.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/frozen_markdown.hpp"
#include "gui_fixture.hpp"

namespace quorvan::testing {
namespace {

using gui::FrozenMarkdown;
using gui::MessageRenderer;

class FrozenMarkdownTest : public GuiTest {};

// A fresh layout of `document`'s content at its width: what the blocks take
// when nothing is appended piece by piece.
int fresh_height(const QTextDocument& document) {
  std::unique_ptr<QTextDocument> copy(document.clone());
  copy->setTextWidth(document.textWidth());
  return static_cast<int>(std::ceil(copy->documentLayout()->documentSize().height()));
}

TEST_F(FrozenMarkdownTest, FrozenBlocksKeepTheirFullHeightAboveTheTail) {
  ASSERT_TRUE(start());
  const std::string head =
      "## Part\n\nSome explanation with **bold** text and `inline code`.\n\n"
      "- first item\n- second item\n\n";
  const std::string table =
      "| name | value | note |\n|---|---|---|\n| a | 1 | x |\n| b | 2 | y |\n| c | 3 | z |\n\n";
  const std::string code = "```cpp\nint main() {\n  return 0;\n}\n```\n\n";
  const std::string list = "1. one\n2. two\n3. three\n\n";
  struct Case {
    const char* name;
    std::string text;
    bool events_between;  // the event loop runs between pieces
  };
  const std::vector<Case> cases = {
      {"table", head + table, false},
      {"table, events between pieces", head + table, true},
      {"code block", head + table + code, true},
      {"list", head + code + list, false},
      {"two tables", head + table + "Between.\n\n" + table, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRenderer renderer(*gui_, 0.0);
    renderer.start("q");
    // Streamed in small pieces, as a model sends it. The last piece ends the
    // line after the blocks, which freezes them; the tail is still coming.
    const std::string text = c.text + "Tail paragraph.";
    for (std::size_t i = 0; i < text.size(); i += 5) {
      renderer.on_text_delta(text.substr(i, 5));
      if (c.events_between) QCoreApplication::processEvents();
    }
    renderer.on_text_delta("\n\nStill being written");
    renderer.flush(true);

    auto* frozen = renderer.content_area->findChild<FrozenMarkdown*>();
    auto* tail = renderer.content_area->findChild<QLabel*>("answer_markdown");
    ASSERT_NE(frozen, nullptr);
    ASSERT_NE(tail, nullptr);
    ASSERT_EQ(frozen->source(), c.text);
    const QTextDocument& document = frozen->document();
    const int laid_out =
        static_cast<int>(std::ceil(document.documentLayout()->documentSize().height()));
    EXPECT_EQ(laid_out, fresh_height(document));
    // Once the list has placed the row (its item layout is deferred), the
    // frozen part shows all of its document and the tail starts below it.
    wait_for([&] { return frozen->height() >= laid_out; }, 1000);
    EXPECT_GE(frozen->height(), laid_out);
    EXPECT_GT(tail->geometry().top(), frozen->geometry().bottom());
    EXPECT_GE(tail->height(), tail->heightForWidth(tail->width()));
    gui_->chat_list->clear_rows();
  }
}

}  // namespace
}  // namespace quorvan::testing
