// Controls and boxes the settings panel is built from.
#pragma once

#include <QLineEdit>
#include <QWidget>
#include <functional>
#include <string>

class QAbstractButton;
class QIcon;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace quorvan::gui {

// A single-line field that commits its text when Enter is pressed and when
// the user moves the focus elsewhere (Tab, a click, a shortcut), changed or
// not. Losing the focus to another window or a pop-up commits nothing, and a
// suspended field commits nothing at all (the panel suspends fields it is
// about to replace). It carries its own meta-object so that qobject_cast
// and findChildren tell it apart from a plain QLineEdit.
class CommitLineEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit CommitLineEdit(QWidget* parent = nullptr);
  void set_on_commit(std::function<void()> on_commit) { on_commit_ = std::move(on_commit); }
  void set_suspended(bool suspended) { suspended_ = suspended; }

 protected:
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void commit();
  std::function<void()> on_commit_;
  bool suspended_ = false;
};

// A password field with a button that shows and hides its text.
class SecretField : public QWidget {
 public:
  explicit SecretField(QWidget* parent = nullptr);
  CommitLineEdit* field() const { return field_; }
  QToolButton* reveal_button() const { return reveal_; }

 private:
  CommitLineEdit* field_;
  QToolButton* reveal_;
};

// A text label of the given pixel size and colour ("" keeps the palette's;
// a colour given is the theme's at the time: pages are built anew when the
// theme changes).
// Fonts and colours are set directly: style sheets on single widgets make
// building a page slow.
QLabel* make_label(const std::string& text, int pixel_size, const QString& color = {},
                   QWidget* parent = nullptr, bool bold = false);
// Sets the text colour of a label.
void set_label_color(QLabel* label, const QString& color);

// The colours of a status line in the theme in effect (each above 4.5:1 on
// its window): work going on, a warning, a failure, a success, a plain note.
QString busy_color();
QString warn_color();
QString error_color();
QString done_color();
QString note_color();

// Readies a dialog of the panel: it fills its background from the
// application palette (the theme's).
void style_settings_dialog(QWidget* dialog);

enum class ButtonKind { primary, danger, link, category, category_selected };
// Gives a button the look of its kind.
void style_button(QAbstractButton* button, ButtonKind kind);

// A small painted eye, for buttons that show a hidden text.
QIcon eye_icon(const QColor& color);
// A small painted waste basket, for buttons that delete.
QIcon trash_icon(const QColor& color);

// A one-pixel line.
QWidget* make_divider(QWidget* parent, bool vertical);

// A rounded box whose rows are separated by thin dividers.
class SectionBox : public QWidget {
 public:
  explicit SectionBox(QWidget* parent = nullptr);
  // Adds a row: the title on the left, the control (if any) on the right.
  void add_row(const std::string& title, QWidget* control);
  // Adds a prepared row widget.
  void add_widget(QWidget* row);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* rows_;
  int count_ = 0;
};

// A titled section: the grey title above its box.
QWidget* make_section(const std::string& title, SectionBox* box, QWidget* parent = nullptr);

}  // namespace quorvan::gui
