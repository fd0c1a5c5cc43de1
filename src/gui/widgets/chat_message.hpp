// ChatMessage: one chat bubble laid out for a given row width and painted by
// the chat list. Its content follows bubble_content(): one Markdown view, or
// stacked plain, bold, italic and code parts and CodeBlocks. A bubble builds
// its text document only when it is first laid out, so rows that are never
// scrolled into view cost nothing.
#pragma once

#include <QTextDocument>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/widgets/bubble_content.hpp"
#include "gui/widgets/ui_support.hpp"
#include "util/json_util.hpp"

class QPainter;

namespace quorvan::gui {

struct ChatRow {
  std::uint64_t id = 0;
  std::string text;
  bool is_user = false;
  std::string timestamp;  // local ISO 8601 text; empty: none
  bool show_avatar = true;
  int max_width = MAX_WIDTH;
  std::optional<int> steps;
  std::optional<double> duration_seconds;
  // A row drawn by a widget of its own (an answer while its run goes on)
  // instead of a painted bubble.
  bool live = false;
  // An answer's run: its steps and tool calls as stored with it (an array,
  // see agent::RunActivity; null or empty: none), whether that list is
  // open, and whether the run was stopped.
  ordered_json activity;
  bool activity_open = false;
  bool stopped = false;
  // A note of the window (a command's reply, a notice) rather than a
  // message of the chat.
  bool note = false;
};

// A code box of a bubble: the code and its language ("text" when none).
struct CodeBlock {
  CodeBlock(std::string code, std::string language);
  std::string code;
  std::string language;
  // Puts the code on the clipboard.
  void copy() const;
};

class ChatMessage {
 public:
  static constexpr int AVATAR = 40;
  static constexpr int AVATAR_GAP = 12;
  static constexpr int PADDING = 16;
  static constexpr int ROW_PADDING_X = 20;

  ChatMessage(ChatRow row, const ThemeColors& colors);

  // Lays the bubble out for a row `row_width` wide; returns the row height.
  int layout(int row_width);
  void paint(QPainter* painter, const QRect& row_rect) const;

  const ChatRow& row() const { return row_; }
  const std::vector<ContentPart>& parts() const { return parts_; }
  const std::vector<CodeBlock>& code_blocks() const { return code_blocks_; }
  QTextDocument& document() { return document_; }
  std::string footer() const;
  // The code block whose header lies under `pos` (row coordinates).
  const CodeBlock* code_block_at(QPoint pos) const;
  // The link target under `pos` (row coordinates), or "" when none.
  std::string link_at(QPoint pos) const;
  // The answer as a reader sees it (Markdown marks and link targets gone).
  std::string plain_text();
  QRect bubble_rect() const { return bubble_; }
  // Whether `pos` (row coordinates) lies on the "what was done" line that
  // opens and closes the run's list.
  bool activity_toggle_at(QPoint pos) const;
  // A small button labelled `label` on the footer line, after the footer's
  // text (row coordinates; empty before the bubble is laid out), and its
  // painting; the caller decides when the row shows it.
  QRect footer_button_rect(const QString& label) const;
  void paint_footer_button(QPainter* painter, const QRect& row_rect, const QString& label) const;
  // The document position under `pos` (row coordinates), or -1 outside the
  // bubble's text.
  int text_position_at(QPoint pos) const;
  // The text between two document positions, as plain text.
  std::string text_between(int from, int to) const;
  // Positions [from, to) are painted as selected.
  void set_selection(int from, int to);

 private:
  void build_document();
  void build_body();
  // The stopped mark and the "what was done" list under the answer.
  void add_run_details();
  // A Markdown answer's code blocks get the header line (language and
  // Copy) that the other answers' code boxes have.
  void add_code_headers();

  ChatRow row_;
  const ThemeColors& colors_;
  std::vector<ContentPart> parts_;
  std::vector<CodeBlock> code_blocks_;
  std::vector<int> code_header_blocks_;  // block numbers of the code headers
  int activity_header_block_ = -1;       // block number of "what was done"
  int body_chars_ = -1;                  // where the run's details begin
  int selection_from_ = 0, selection_to_ = 0;
  QTextDocument document_;
  bool built_ = false;
  int width_ = -1;
  int height_ = 0;
  QRect bubble_;  // row coordinates
};

// Gives the code blocks of a Markdown document a monospace font on a dark
// block, and its tables borders and cell padding.
void style_markdown_document(QTextDocument& document, const ThemeColors& colors);

}  // namespace quorvan::gui
