/*
 * Builds, lays out and paints one chat bubble as a QTextDocument, and answers pointer queries
 * against it. The first layout() call runs build_document(). That fills the document either from
 * one Markdown part, which style_markdown_document and add_code_headers then restyle, or from
 * stacked content parts. It then records where the answer ends and appends the run's details.
 * layout() caches width_, bubble_ and height_, and paint, the hit tests and the footer button read
 * those row-coordinate values, so they return empty, -1 or false until a layout has run.
 * code_blocks_ and code_header_blocks_ are kept in the same document order, so index i of one
 * belongs to index i of the other.
 */
#include "gui/widgets/chat_message.hpp"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFrame>
#include <QTextTable>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/icons.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::gui {

namespace {

// Sized in pixels like every other font in the bubble, so code and prose scale alike.
QFont mono_font(int pixel_size) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(pixel_size);
  return font;
}

// A rectangle with radius 16 everywhere but the corner next to the avatar.
QPainterPath bubble_path(const QRectF& r, bool user) {
  // The user's bubble gets the small radius at the top right and others at the top left. Each
  // arcTo sweeps -90 degrees inside a 2r square at its corner. For example, with r = (0,0,100,50)
  // and user true, the top edge runs from x 16 to 96 and its arc fills the square (92,0,8,8).
  const qreal big = 16, small = 4;
  const qreal tl = user ? big : small, tr = user ? small : big, br = big, bl = big;
  QPainterPath path;
  path.moveTo(r.left() + tl, r.top());
  path.lineTo(r.right() - tr, r.top());
  path.arcTo(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr, 90, -90);
  path.lineTo(r.right(), r.bottom() - br);
  path.arcTo(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br, 0, -90);
  path.lineTo(r.left() + bl, r.bottom());
  path.arcTo(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl, 270, -90);
  path.lineTo(r.left(), r.top() + tl);
  path.arcTo(r.left(), r.top(), 2 * tl, 2 * tl, 180, -90);
  path.closeSubpath();
  return path;
}

}  // namespace

// The language is lowercased first, and an empty one becomes "text", so a code header never shows
// a blank name.
CodeBlock::CodeBlock(std::string code_text, std::string lang)
    : code(std::move(code_text)), language(to_lower_ascii(lang)) {
  if (language.empty()) language = "text";
}

// Replaces the clipboard's text with the whole code, language excluded.
void CodeBlock::copy() const {
  QGuiApplication::clipboard()->setText(qs(code));
}

namespace {

// A block counts as code if it carries the fence or language property that Qt's Markdown reader
// sets, or if its own character format is fixed-pitch.
bool is_code_block(const QTextBlock& block) {
  const QTextBlockFormat format = block.blockFormat();
  return format.hasProperty(QTextFormat::BlockCodeFence) ||
         format.hasProperty(QTextFormat::BlockCodeLanguage) || block.charFormat().fontFixedPitch();
}

// A gap below each paragraph, heading, list and code block (not between the
// items of one list or the lines of one code block, nor inside tables), so
// that a heading never sits on the first item below it.
void space_blocks(QTextDocument& document) {
  // A bottom margin already at or above the gap is left alone, so this only ever raises margins.
  constexpr double gap = 8;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    QTextCursor cursor(block);
    // Table cells are skipped; their spacing is set later from the table's padding.
    if (cursor.currentTable() != nullptr) continue;
    const QTextBlock next = block.next();
    // The last block gets no gap, so the bubble's bottom padding stays as it is.
    if (!next.isValid()) continue;
    const bool same_list = block.textList() != nullptr && block.textList() == next.textList();
    const bool same_code = is_code_block(block) && is_code_block(next);
    if (same_list || same_code) continue;
    QTextBlockFormat format = block.blockFormat();
    if (format.bottomMargin() >= gap) continue;
    format.setBottomMargin(gap);
    cursor.setBlockFormat(format);
  }
}

}  // namespace

// The order matters. The block spacing is set first, and the later code-block restyle copies each
// block's format, so that spacing survives. The code blocks keep their fence and language
// properties, which add_code_headers needs afterwards.
void style_markdown_document(QTextDocument& document, const ThemeColors& colors) {
  space_blocks(document);
  // Links in the theme's link colour, underlined, whatever colour the text
  // around them was given.
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid() || !fragment.charFormat().isAnchor()) continue;
      // A separate cursor per link fragment; mergeCharFormat keeps the fragment's other
      // attributes, such as bold or italic.
      QTextCursor cursor(&document);
      cursor.setPosition(fragment.position());
      cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      QTextCharFormat link;
      link.setForeground(colors.accent);
      link.setFontUnderline(true);
      cursor.mergeCharFormat(link);
    }
  }
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    const QTextBlockFormat format = block.blockFormat();
    if (!is_code_block(block)) continue;
    QTextCursor cursor(block);
    // Copying the existing format keeps the bottom margin from space_blocks and the code
    // properties.
    QTextBlockFormat dark = format;
    dark.setBackground(colors.code_background);
    dark.setLeftMargin(8);
    dark.setRightMargin(8);
    cursor.setBlockFormat(dark);
    // BlockUnderCursor takes the whole block, so the monospace font and code colour override the
    // document-wide foreground that build_body merged in earlier.
    cursor.select(QTextCursor::BlockUnderCursor);
    QTextCharFormat chars;
    chars.setFont(mono_font(13));
    chars.setForeground(colors.code_plain);
    cursor.mergeCharFormat(chars);
  }
  // Only tables that are direct children of the root frame are styled.
  for (QTextFrame* frame : document.rootFrame()->childFrames()) {
    if (auto* table = qobject_cast<QTextTable*>(frame)) {
      QTextTableFormat format = table->format();
      format.setBorder(1);
      format.setBorderBrush(colors.border);
      format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
      // Zero spacing with collapsed borders makes neighbouring cells share one 1-pixel line.
      format.setCellPadding(6);
      format.setCellSpacing(0);
      format.setBorderCollapse(true);
      format.setTopMargin(4);
      format.setBottomMargin(8);
      table->setFormat(format);
      // The Markdown reader puts the paragraph before a table into its first
      // cell (an empty block above the cell's text, which then sits lower than
      // the rest of its row, with margins and without the header's weight):
      // that block goes, cell paragraphs get no margins, the header is bold.
      for (int row = 0; row < table->rows(); ++row) {
        for (int column = 0; column < table->columns(); ++column) {
          const QTextTableCell cell = table->cellAt(row, column);
          // Deleting the character after the start of an empty block removes its paragraph
          // separator and merges it with the block below. The loop repeats until the first block
          // has text or is the cell's only block. For example, a cell holding an empty block and
          // then "Name" takes one pass and is left with "Name".
          for (;;) {
            const QTextBlock first = document.findBlock(cell.firstPosition());
            const QTextBlock next = first.next();
            if (!first.text().isEmpty() || !next.isValid() || next.position() > cell.lastPosition())
              break;
            QTextCursor cut(first);
            cut.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
            cut.removeSelectedText();
          }
          // Margins are zeroed on every block of the cell, so cells of one row line up.
          for (auto it = cell.begin(); !it.atEnd(); ++it) {
            const QTextBlock block = it.currentBlock();
            if (!block.isValid()) continue;
            QTextBlockFormat margins = block.blockFormat();
            margins.setTopMargin(0);
            margins.setBottomMargin(0);
            QTextCursor(block).setBlockFormat(margins);
          }
          // Row 0 is treated as the header, and its whole cell is re-fetched after the edits above
          // and set bold.
          if (row == 0) {
            QTextCursor header = table->cellAt(row, column).firstCursorPosition();
            header.setPosition(table->cellAt(row, column).lastPosition(), QTextCursor::KeepAnchor);
            QTextCharFormat bold;
            bold.setFontWeight(QFont::Bold);
            header.mergeCharFormat(bold);
          }
        }
      }
    }
  }
}

// colors_ is a reference, so the ThemeColors passed in must outlive this message.
ChatMessage::ChatMessage(ChatRow row, const ThemeColors& colors)
    : row_(std::move(row)), colors_(colors) {}

// When bubble_footer returns an empty string, paint draws no footer line and footer_button_rect
// places the button at the bubble's left edge.
std::string ChatMessage::footer() const {
  return bubble_footer(row_.timestamp, row_.is_user, row_.steps, row_.duration_seconds);
}

// built_ is set first. body_chars_ is taken before the run details go in. characterCount counts
// the final paragraph separator, so a body of "Hi" gives 3 - 1 = 2, which is the length that
// plain_text later keeps.
void ChatMessage::build_document() {
  built_ = true;
  build_body();
  body_chars_ = document_.characterCount() - 1;
  add_run_details();
}

namespace {

// Yields "" when the key is missing or its value is not a string, so numbers and nulls read as
// empty.
std::string member_text(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps the text up to the first newline, or all of it if there is none. If utf8_length exceeds
// chars, utf8_truncate cuts it to chars and "..." is appended. For example, a 200-character line
// with chars = 160 becomes 160 characters plus "...".
std::string first_line(const std::string& text, std::size_t chars) {
  const std::string line = text.substr(0, text.find('\n'));
  return utf8_length(line) > chars ? utf8_truncate(line, chars) + "..." : line;
}

}  // namespace

// Returns at once unless the run was stopped or the activity is a non-empty array. The lines are
// appended at the end in a 12-pixel font, indented 0 for headings, 12 for steps and 24 for their
// details.
void ChatMessage::add_run_details() {
  const bool has_activity = row_.activity.is_array() && !row_.activity.empty();
  if (!row_.stopped && !has_activity) return;
  QTextCursor cursor(&document_);
  cursor.movePosition(QTextCursor::End);
  QFont small;
  small.setPixelSize(12);
  // An answer stopped before it said anything has only these lines.
  bool first = document_.isEmpty();
  auto line = [&](const QString& text, const QColor& colour, int indent, bool bold = false) {
    QTextBlockFormat block;
    block.setLeftMargin(indent);
    block.setTopMargin(indent == 0 && !first ? 6 : 2);
    if (first) {
      // In an empty document the first line reuses the existing empty block instead of leaving a
      // blank paragraph above it.
      cursor.setBlockFormat(block);
      first = false;
    } else {
      cursor.insertBlock(block);
    }
    QTextCharFormat chars;
    chars.setFont(small);
    chars.setForeground(colour);
    if (bold) chars.setFontWeight(QFont::DemiBold);
    cursor.insertText(text, chars);
  };
  if (row_.stopped) {
    line(QString::fromUtf8("\xE2\x96\xA0 ") + qs(t("chat.stopped", "Stopped")), colors_.warning, 0,
         true);
  }
  if (!has_activity) return;
  // Tool calls are counted over every step whose "tools" value is an array; only a positive total
  // adds the count to the summary.
  int tools = 0;
  for (const auto& step : row_.activity) {
    auto list = step.find("tools");
    if (list != step.end() && list->is_array()) tools += static_cast<int>(list->size());
  }
  std::string summary = t("chat.what_was_done", "What was done");
  if (tools > 0)
    summary += " \xC2\xB7 " + tp("chat.tool_calls", tools, {{"count", std::to_string(tools)}});
  // A triangle that points right while closed and down while open.
  const char* marker = row_.activity_open ? "\xE2\x96\xBE " : "\xE2\x96\xB8 ";
  line(QString::fromUtf8(marker) + qs(summary), colors_.accent, 0, true);
  // The header's block number is recorded whether the list is open or closed, so
  // activity_toggle_at can find the line in both states.
  activity_header_block_ = cursor.block().blockNumber();
  if (!row_.activity_open) return;
  for (const auto& step : row_.activity) {
    if (!step.is_object()) continue;
    // A step without a numeric "step" member is shown as step 0.
    const int number = step.value("step", 0);
    line(qs(t("chat.step_finalize", std::nullopt,
              {{"step", std::to_string(number)}, {"status", member_text(step, "status")}})),
         colors_.text_dim, 12, true);
    const std::string said = member_text(step, "text");
    if (!said.empty()) line(qs(said), colors_.text, 24);
    auto list = step.find("tools");
    if (list == step.end() || !list->is_array()) continue;
    for (const auto& tool : *list) {
      if (!tool.is_object()) continue;
      const std::string status = member_text(tool, "status");
      // Only "error" gets the danger colour; "success" and every other status each get their own
      // mark.
      const bool failed = status == "error";
      const char* mark = failed                ? "\xE2\x9C\x97 "
                         : status == "success" ? "\xE2\x9C\x93 "
                                               : "\xE2\x80\xA6 ";
      const std::string server = member_text(tool, "server");
      // With a server the "tool" member is preferred, and "name" is the fallback if that is empty.
      // For example, {server:"files", tool:"", name:"read"} shows "read".
      std::string name = server.empty() ? member_text(tool, "name") : member_text(tool, "tool");
      if (name.empty()) name = member_text(tool, "name");
      std::string text = mark + name;
      if (!server.empty())
        text += "  (" + t("chat.mcp_server", std::nullopt, {{"server", server}}) + ")";
      const std::string result = first_line(member_text(tool, "result"), 160);
      if (!result.empty()) text += ": " + result;
      line(qs(text), failed ? colors_.danger : colors_.text_dim, 24);
    }
  }
}

// Converts row coordinates to document coordinates with the same offset paint uses, the bubble's
// top-left plus PADDING. The whole block's rectangle counts, so a click anywhere across that
// line's width toggles it.
bool ChatMessage::activity_toggle_at(QPoint pos) const {
  if (activity_header_block_ < 0 || width_ < 0) return false;
  const QPointF inner = pos - bubble_.topLeft() - QPoint(PADDING, PADDING);
  const QTextBlock block = document_.findBlockByNumber(activity_header_block_);
  return document_.documentLayout()->blockBoundingRect(block).contains(inner);
}

namespace {

// footer_button_rect measures with the same fonts that paint uses, so the button starts just after
// the drawn footer text.
QFont footer_font() {
  QFont small;
  small.setPixelSize(10);
  return small;
}

QFont footer_button_font() {
  QFont small;
  small.setPixelSize(11);
  return small;
}

}  // namespace

// The button starts 10 pixels after the footer text, whose width is capped at the bubble's, and is
// pulled left so it stays inside the row. For example, with bubble left 72, footer 90, a label 40
// wide and width_ 800, x = min(72+100, 800-56) = 172, and y is bubble bottom + 3.
QRect ChatMessage::footer_button_rect(const QString& label) const {
  if (width_ < 0) return {};
  const std::string footer_text = footer();
  // The footer is drawn within the bubble's width.
  const int after = footer_text.empty()
                        ? 0
                        : std::min(QFontMetrics(footer_font()).horizontalAdvance(qs(footer_text)),
                                   bubble_.width()) +
                              10;
  const int width = QFontMetrics(footer_button_font()).horizontalAdvance(label) + 16;
  // The footer's line, a little taller: it stays inside the row's bottom
  // margin.
  return QRect(std::min(bubble_.left() + after, std::max(0, width_ - width)), bubble_.bottom() + 3,
               width, 18);
}

void ChatMessage::paint_footer_button(QPainter* p, const QRect& row_rect,
                                      const QString& label) const {
  // An empty rectangle means the bubble is not laid out yet, so nothing is drawn.
  const QRect box = footer_button_rect(label);
  if (box.isEmpty()) return;
  p->save();
  p->translate(row_rect.topLeft());
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(QPen(colors_.border, 1));
  p->setBrush(colors_.other_bubble);
  // The half-pixel inset keeps the 1-pixel antialiased border crisp.
  p->drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
  p->setFont(footer_button_font());
  p->setPen(colors_.accent);
  p->drawText(box, Qt::AlignCenter, label);
  p->restore();
}

// FuzzyHit returns the nearest position, so a point in the bubble's padding still maps to text;
// only points outside the bubble give -1.
int ChatMessage::text_position_at(QPoint pos) const {
  if (width_ < 0 || !bubble_.contains(pos)) return -1;
  const QPointF inner = pos - bubble_.topLeft() - QPoint(PADDING, PADDING);
  return document_.documentLayout()->hitTest(inner, Qt::FuzzyHit);
}

// Works in either order, and both ends are clamped to [0, last], so stale positions still give
// valid text. Equal positions or an unbuilt document give "".
std::string ChatMessage::text_between(int from, int to) const {
  if (from == to || !built_) return {};
  QTextCursor cursor(const_cast<QTextDocument*>(&document_));
  const int last = document_.characterCount() - 1;
  cursor.setPosition(std::clamp(std::min(from, to), 0, last));
  cursor.setPosition(std::clamp(std::max(from, to), 0, last), QTextCursor::KeepAnchor);
  // Paragraph and line separators become line breaks.
  QString text = cursor.selectedText();
  text.replace(QChar::ParagraphSeparator, '\n');
  text.replace(QChar::LineSeparator, '\n');
  text.replace(QChar::Nbsp, ' ');
  return ss(text);
}

// Stored in order so paint only needs to check to > from.
void ChatMessage::set_selection(int from, int to) {
  selection_from_ = std::min(from, to);
  selection_to_ = std::max(from, to);
}

// A single Markdown part goes through Qt's GitHub-dialect reader; anything else is written part by
// part below. User bubbles use white text, others the theme text colour.
void ChatMessage::build_body() {
  parts_ = bubble_content(row_.text);
  QFont base;
  base.setPixelSize(14);
  document_.setDefaultFont(base);
  document_.setDocumentMargin(0);
  const QColor text_color = row_.is_user ? QColor(Qt::white) : colors_.text;
  document_.setDefaultStyleSheet(QString("a{color:%1;}").arg(colors_.accent.name()));
  if (parts_.size() == 1 && parts_[0].kind == ContentPart::Kind::markdown) {
    document_.setMarkdown(qs(parts_[0].text), QTextDocument::MarkdownDialectGitHub);
    QTextCursor all(&document_);
    all.select(QTextCursor::Document);
    QTextCharFormat color;
    color.setForeground(text_color);
    // The document-wide colour is merged before styling, so link and code colours set afterwards
    // take precedence.
    all.mergeCharFormat(color);
    style_markdown_document(document_, colors_);
    add_code_headers();
    return;
  }
  QTextCursor cursor(&document_);
  bool first = true;
  bool after_inline = false;  // the current paragraph holds inline text
  QTextBlockFormat plain_block;
  plain_block.setBottomMargin(8);
  // Inline parts flow into the current paragraph, and code blocks open new blocks. For example,
  // bold "Note", plain "see below", a code block and plain "Done." give the paragraph "Note see
  // below", then a header block and a code block, then a paragraph "Done.".
  for (const auto& part : parts_) {
    const bool inline_part = part.kind != ContentPart::Kind::code_block;
    if (inline_part && after_inline) {
      // Plain, bold, italic and code spans flow on in one paragraph; their
      // edges were trimmed, so a space goes between them (not before
      // closing punctuation).
      const bool punctuation = !part.text.empty() && std::strchr(",.;:!?)", part.text[0]);
      QTextCharFormat chars;
      chars.setForeground(text_color);
      if (!punctuation) cursor.insertText(" ", chars);
    }
    QTextCharFormat chars;
    chars.setForeground(text_color);
    QTextBlockFormat block = plain_block;
    switch (part.kind) {
      case ContentPart::Kind::bold:
        chars.setFontWeight(QFont::Bold);
        break;
      case ContentPart::Kind::italic:
        chars.setFontItalic(true);
        break;
      case ContentPart::Kind::code:
        chars.setFont(mono_font(13));
        chars.setForeground(colors_.code_text);
        chars.setBackground(colors_.code_background);
        break;
      case ContentPart::Kind::code_block: {
        code_blocks_.emplace_back(part.text, part.language);
        QTextBlockFormat header = plain_block;
        header.setBackground(colors_.code_background);
        header.setBottomMargin(0);
        header.setLeftMargin(8);
        header.setRightMargin(8);
        QTextCharFormat header_chars;
        header_chars.setForeground(colors_.code_dim);
        header_chars.setFontWeight(QFont::Medium);
        QFont small;
        small.setPixelSize(11);
        header_chars.setFont(small);
        // The header takes its own block; because `first` is then false, the code text gets a
        // further block after it at the insert below.
        if (!first) cursor.insertBlock();
        cursor.setBlockFormat(header);
        cursor.insertText(qs(code_blocks_.back().language) + QString::fromUtf8("  \xC2\xB7  ") +
                              qs(t("chat.copy", "Copy")),
                          header_chars);
        // Recorded right after the matching code_blocks_ entry, so both vectors share indices.
        code_header_blocks_.push_back(cursor.block().blockNumber());
        block = header;
        // The code block shares the header's background and margins but has no gap above, so the
        // two read as one box.
        block.setTopMargin(0);
        block.setBottomMargin(8);
        chars.setFont(mono_font(13));
        chars.setForeground(colors_.code_plain);
        first = false;
        break;
      }
      default:
        break;
    }
    // A new block opens for the first part, for every code block, and for inline text that follows
    // a code block.
    if (!(inline_part && after_inline)) {
      if (!first) cursor.insertBlock();
      cursor.setBlockFormat(block);
    }
    cursor.insertText(qs(part.text), chars);
    first = false;
    after_inline = inline_part;
  }
}

// Builds the document on first call and returns the cached height when the width is unchanged. For
// example, with row_width 800 and an avatar, room is max(120, 800 - 40 - 52) = 708. A wanted width
// of 500 gives a text width of 468, and a user bubble then sits at x = 800 - 20 - 52 - 500 = 228.
int ChatMessage::layout(int row_width) {
  if (!built_) build_document();
  if (row_width == width_) return height_;
  width_ = row_width;
  const int avatar_space = row_.show_avatar ? AVATAR + AVATAR_GAP : 0;
  const int room = std::max(120, row_width - 2 * ROW_PADDING_X - avatar_space);
  int wanted = bubble_width(row_.text, row_.max_width);
  // Room for the run's list: its closed line, or the whole width open.
  if (row_.stopped || (row_.activity.is_array() && !row_.activity.empty()))
    wanted = row_.activity_open ? row_.max_width : std::max(wanted, std::min(row_.max_width, 320));
  const int bubble_w = std::min(wanted, room);
  document_.setTextWidth(bubble_w - 2 * PADDING);
  const int bubble_h = static_cast<int>(std::ceil(document_.size().height())) + 2 * PADDING;
  const int x = row_.is_user ? row_width - ROW_PADDING_X - avatar_space - bubble_w
                             : ROW_PADDING_X + avatar_space;
  bubble_ = QRect(x, 8, bubble_w, bubble_h);
  // 8 above, the taller of bubble and avatar, 18 for the footer line and its button, then 8 below.
  height_ = 8 + std::max(bubble_h, row_.show_avatar ? AVATAR : 0) + 18 + 8;
  return height_;
}

void ChatMessage::paint(QPainter* p, const QRect& row_rect) const {
  p->save();
  p->translate(row_rect.topLeft());
  p->setRenderHint(QPainter::Antialiasing);
  if (row_.show_avatar) {
    // The avatar sits on the right for the user and on the left otherwise, mirroring the bubble's
    // x in layout.
    const int ax = row_.is_user ? width_ - ROW_PADDING_X - AVATAR : ROW_PADDING_X;
    const QRect avatar(ax, 8, AVATAR, AVATAR);
    p->setPen(Qt::NoPen);
    p->setBrush(row_.is_user ? colors_.accent : colors_.success);
    p->drawEllipse(avatar);
    constexpr int icon = 22;
    p->drawPixmap(avatar.center() - QPoint(icon / 2 - 1, icon / 2 - 1),
                  draw_icon(row_.is_user ? IconKind::user : IconKind::assistant, Qt::white, icon));
  }
  // Light shadow, then the bubble.
  p->setPen(Qt::NoPen);
  p->setBrush(QColor(0, 0, 0, 40));
  // The shadow is the same shape shifted 2 pixels down in translucent black, drawn before the
  // bubble covers all but its lower edge.
  p->drawPath(bubble_path(QRectF(bubble_).translated(0, 2), row_.is_user));
  p->setBrush(row_.is_user ? colors_.user_bubble : colors_.other_bubble);
  p->drawPath(bubble_path(QRectF(bubble_), row_.is_user));
  p->save();
  p->translate(bubble_.topLeft() + QPoint(PADDING, PADDING));
  QAbstractTextDocumentLayout::PaintContext context;
  context.palette.setColor(QPalette::Text, row_.is_user ? QColor(Qt::white) : colors_.text);
  // The selection is an extra selection in the accent colour at alpha 110, with both ends clamped
  // to the document's last position.
  if (selection_to_ > selection_from_) {
    QAbstractTextDocumentLayout::Selection selected;
    selected.cursor = QTextCursor(const_cast<QTextDocument*>(&document_));
    const int last = document_.characterCount() - 1;
    selected.cursor.setPosition(std::min(selection_from_, last));
    selected.cursor.setPosition(std::min(selection_to_, last), QTextCursor::KeepAnchor);
    QColor highlight = colors_.accent;
    highlight.setAlpha(110);
    selected.format.setBackground(highlight);
    context.selections.push_back(selected);
  }
  document_.documentLayout()->draw(p, context);
  p->restore();
  const std::string footer_text = footer();
  if (!footer_text.empty()) {
    p->setFont(footer_font());
    p->setPen(colors_.text_dim);
    // The footer sits 4 pixels under the bubble, aligned to the bubble's outer side.
    const QRect line(bubble_.left(), bubble_.bottom() + 4, bubble_.width(), 14);
    p->drawText(line, (row_.is_user ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                qs(footer_text));
  }
  p->restore();
}

// Only the header line of each code box is clickable; the returned pointer is into code_blocks_.
const CodeBlock* ChatMessage::code_block_at(QPoint pos) const {
  const QPoint inner = pos - bubble_.topLeft() - QPoint(PADDING, PADDING);
  for (std::size_t i = 0; i < code_header_blocks_.size(); ++i) {
    const QTextBlock block = document_.findBlockByNumber(code_header_blocks_[i]);
    const QRectF box = document_.documentLayout()->blockBoundingRect(block);
    if (box.contains(inner)) return &code_blocks_[i];
  }
  return nullptr;
}

std::string ChatMessage::link_at(QPoint pos) const {
  if (width_ < 0) return {};
  const QPointF inner = pos - bubble_.topLeft() - QPoint(PADDING, PADDING);
  // anchorAt returns an empty string when no link lies under the point.
  return ss(document_.documentLayout()->anchorAt(inner));
}

std::string ChatMessage::plain_text() {
  if (!built_) build_document();
  // The answer alone, without the stopped mark and the run's list.
  return ss(document_.toPlainText().left(body_chars_));
}

void ChatMessage::add_code_headers() {
  // Runs of code lines outside tables, as (first block, last block).
  std::vector<std::pair<QTextBlock, QTextBlock>> runs;
  // Adjacent code blocks are merged into one run; table cells are left out.
  for (QTextBlock block = document_.begin(); block.isValid(); block = block.next()) {
    if (!is_code_block(block) || QTextCursor(block).currentTable() != nullptr) continue;
    if (!runs.empty() && runs.back().second.next() == block) {
      runs.back().second = block;
    } else {
      runs.emplace_back(block, block);
    }
  }
  // The property marks the header blocks so they can be found again after the inserts have shifted
  // block numbers.
  constexpr int kHeaderMark = QTextFormat::UserProperty + 1;
  std::vector<CodeBlock> found;
  for (const auto& [first, last] : runs) {
    std::string code;
    for (QTextBlock b = first;; b = b.next()) {
      // Lines are joined with newlines, none before the first. For example, blocks "a" and "b"
      // give "a\nb".
      code += (code.empty() && b == first ? "" : "\n") + ss(b.text());
      if (b == last) break;
    }
    const QString language = first.blockFormat().stringProperty(QTextFormat::BlockCodeLanguage);
    found.emplace_back(code, language.isEmpty() ? std::string("text") : ss(language));
  }
  // Headers go in from the last run up, so the earlier blocks stay put.
  for (std::size_t i = runs.size(); i-- > 0;) {
    QTextCursor cursor(runs[i].first);
    // Splitting at the run's start leaves an empty block before the code; the cursor then steps
    // back into it, and that block becomes the header.
    cursor.insertBlock();
    cursor.movePosition(QTextCursor::PreviousBlock);
    QTextBlockFormat header = runs[i].first.blockFormat();
    header.setBackground(colors_.code_background);
    header.setLeftMargin(8);
    header.setRightMargin(8);
    header.setTopMargin(0);
    header.setBottomMargin(0);
    header.clearProperty(QTextFormat::BlockCodeFence);
    header.setProperty(kHeaderMark, true);
    cursor.setBlockFormat(header);
    QTextCharFormat header_chars;
    header_chars.setForeground(colors_.code_dim);
    header_chars.setFontWeight(QFont::Medium);
    QFont small;
    small.setPixelSize(11);
    header_chars.setFont(small);
    cursor.insertText(
        qs(found[i].language) + QString::fromUtf8("  \xC2\xB7  ") + qs(t("chat.copy", "Copy")),
        header_chars);
  }
  // Block numbers are collected only after every insert, in document order, which matches the
  // order of `found`.
  for (QTextBlock block = document_.begin(); block.isValid(); block = block.next()) {
    if (block.blockFormat().boolProperty(kHeaderMark)) {
      code_header_blocks_.push_back(block.blockNumber());
    }
  }
  // Appended last so code_blocks_ lines up index by index with code_header_blocks_.
  for (auto& block : found) code_blocks_.push_back(std::move(block));
}

}  // namespace quorvan::gui
