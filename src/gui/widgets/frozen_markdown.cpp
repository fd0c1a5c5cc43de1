#include "gui/widgets/frozen_markdown.hpp"

#include <QAbstractTextDocumentLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <cmath>

#include "gui/widgets/chat_message.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

FrozenMarkdown::FrozenMarkdown(int text_width, QWidget* parent) : QWidget(parent) {
  setObjectName("answer_frozen");
  QFont font = this->font();
  font.setPixelSize(14);
  document_.setDefaultFont(font);
  document_.setDocumentMargin(0);
  document_.setTextWidth(text_width);
  setFixedWidth(text_width);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void FrozenMarkdown::append(const std::string& markdown) {
  if (markdown.empty()) return;
  source_ += markdown;
  // The new blocks are read and styled on their own, then added at the end:
  // the blocks already there keep their layout.
  QTextDocument blocks;
  blocks.setDefaultFont(document_.defaultFont());
  blocks.setMarkdown(qs(markdown), QTextDocument::MarkdownDialectGitHub);
  style_markdown_document(blocks, current_colors());
  QTextCursor cursor(&document_);
  cursor.movePosition(QTextCursor::End);
  // The fragment's first block merges into the block at the cursor and keeps
  // that block's format: give it the format the fragment starts with.
  const QTextBlock first = blocks.begin();
  if (document_.isEmpty())
    cursor.setBlockFormat(first.blockFormat());
  else
    cursor.insertBlock(first.blockFormat(), first.charFormat());
  cursor.insertFragment(QTextDocumentFragment(&blocks));
  updateGeometry();
  update();
}

int FrozenMarkdown::heightForWidth(int) const {
  return static_cast<int>(std::ceil(document_.size().height()));
}

QSize FrozenMarkdown::sizeHint() const {
  return {static_cast<int>(document_.textWidth()), heightForWidth(0)};
}

void FrozenMarkdown::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  QAbstractTextDocumentLayout::PaintContext context;
  context.palette = palette();
  context.palette.setColor(QPalette::Text, current_colors().text);
  // Only what is exposed: a long answer is mostly scrolled out of view.
  context.clip = event->rect();
  painter.setClipRect(event->rect());
  document_.documentLayout()->draw(&painter, context);
}

}  // namespace quorvan::gui
