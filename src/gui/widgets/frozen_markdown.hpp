// The finished part of an answer that is still streaming: Markdown blocks
// appended to one text document laid out at one fixed width (the bubble's),
// so a long answer costs nothing more while its tail keeps changing. The
// layouts around it ask heights for other widths too; those get the height
// at the fixed width instead of a new layout.
#pragma once

#include <QTextDocument>
#include <QWidget>
#include <string>

namespace quorvan::gui {

struct ThemeColors;

class FrozenMarkdown : public QWidget {
  Q_OBJECT

 public:
  explicit FrozenMarkdown(int text_width, QWidget* parent = nullptr);

  // Appends finished Markdown blocks.
  void append(const std::string& markdown);
  // Everything appended, as given.
  const std::string& source() const { return source_; }
  // The document the blocks are laid out in.
  const QTextDocument& document() const { return document_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  mutable QTextDocument document_;
  std::string source_;
};

}  // namespace quorvan::gui
