/*
 * Builds the pieces the settings pages are made of: a line edit that reports a commit, a password
 * field with a reveal toggle, labels, dividers, themed buttons, painted icons and rounded section
 * boxes. Colours come either from current_colors() at the moment of the call, fixed from then on,
 * or from callbacks given to on_theme_change and themed_style, which receive a ThemeColors. A
 * SectionBox gathers rows through add_row, which wraps a title and an optional control and hands
 * the row to add_widget; add_widget puts a divider before every row but the first. make_section
 * then stacks a dim title above a filled box.
 */
#include "gui/settings/settings_widgets.hpp"

#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

CommitLineEdit::CommitLineEdit(QWidget* parent) : QLineEdit(parent) {
  // Enter goes through the same commit() as focus loss, so both respect suspension and a missing
  // handler.
  QObject::connect(this, &QLineEdit::returnPressed, this, [this] { commit(); });
}

void CommitLineEdit::focusOutEvent(QFocusEvent* event) {
  // The base handling runs first, before the handler gets a chance to touch or replace this field.
  QLineEdit::focusOutEvent(event);
  // Losing focus to another window, a pop-up or the menu bar counts as temporary and commits
  // nothing; every other reason commits.
  switch (event->reason()) {
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
    case Qt::MenuBarFocusReason:
      return;
    default:
      commit();
  }
}

void CommitLineEdit::commit() {
  // A suspended field, or one with no handler set, returns without calling anything.
  if (suspended_ || !on_commit_) return;
  // The handler may replace this field; keep the callable alive meanwhile.
  const auto handler = on_commit_;
  // The local copy, not the member, is what runs, under the label "settings field".
  guarded("settings field", handler);
}

SecretField::SecretField(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  field_ = new CommitLineEdit(this);
  // Starts hidden, which matches the reveal button's unchecked state.
  field_->setEchoMode(QLineEdit::Password);
  reveal_ = new QToolButton(this);
  reveal_->setObjectName("reveal");
  reveal_->setCheckable(true);
  reveal_->setAutoRaise(true);
  // The eye icon is set in a theme callback with the dim text colour, not once at construction.
  on_theme_change(reveal_,
                  [this](const ThemeColors& c) { reveal_->setIcon(eye_icon(c.text_dim)); });
  reveal_->setToolTip(QStringLiteral("Show / hide"));
  // A checked button shows plain text and an unchecked one masks it. With field_ as the context
  // object, the connection ends when the field is destroyed.
  QObject::connect(reveal_, &QToolButton::toggled, field_, [this](bool shown) {
    field_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
  });
  row->addWidget(field_, 1);
  row->addWidget(reveal_);
}

// Each of these returns the colour's name from current_colors() at call time, so a stored string
// keeps that theme's colour.
QString busy_color() {
  return current_colors().accent.name();
}
QString warn_color() {
  return current_colors().warning.name();
}
QString error_color() {
  return current_colors().danger.name();
}
QString done_color() {
  return current_colors().success.name();
}
QString note_color() {
  return current_colors().text_dim.name();
}

QLabel* make_label(const std::string& text, int pixel_size, const QString& color, QWidget* parent,
                   bool bold) {
  auto* label = new QLabel(qs(text), parent);
  QFont font = label->font();
  // The size is set in pixels, not points.
  font.setPixelSize(pixel_size);
  if (bold) font.setWeight(QFont::DemiBold);
  label->setFont(font);
  // An empty colour leaves the text colour the label inherits from its palette.
  if (!color.isEmpty()) set_label_color(label, color);
  return label;
}

void set_label_color(QLabel* label, const QString& color) {
  QPalette palette = label->palette();
  // Only WindowText changes, the role a QLabel draws its text with; other roles keep their values.
  palette.setColor(QPalette::WindowText, QColor(color));
  label->setPalette(palette);
}

void style_settings_dialog(QWidget* dialog) {
  // The application palette is the theme's; the dialog only fills its
  // background with it.
  dialog->setAutoFillBackground(true);
}

void style_button(QAbstractButton* button, ButtonKind kind) {
  // Small sheets on single buttons only: the dialogs carry none, so the
  // palette reaches every other widget.
  themed_style(button, [kind](const ThemeColors& c) {
    switch (kind) {
      case ButtonKind::primary:
        return QString(
                   "QPushButton{background:%1;color:%2;border:none;border-radius:4px;"
                   "padding:6px 16px;}QPushButton:hover{background:%3;}")
            .arg(c.primary.name(), c.on_accent.name(), c.primary_hover.name());
      case ButtonKind::danger:
        return QString(
                   "QPushButton{background:%1;color:%2;border:none;border-radius:4px;"
                   "padding:6px 16px;}")
            .arg(c.danger_fill.name(), c.on_accent.name());
      // A link has a transparent background and accent-coloured text, with no hover rule.
      case ButtonKind::link:
        return QString("QPushButton{color:%1;background:transparent;border:none;padding:4px 8px;}")
            .arg(c.accent.name());
      case ButtonKind::category:
        return QString(
                   "QPushButton{background:transparent;color:%1;border:none;border-radius:4px;"
                   "padding:8px 12px;font-size:13px;text-align:left;}"
                   "QPushButton:hover{background:%2;}")
            .arg(c.text_dim.name(), c.hover.name());
      // This kind falls out of the switch to the sheet after it: a primary fill with on_accent
      // text, category padding and no hover rule.
      case ButtonKind::category_selected:
        break;
    }
    return QString(
               "QPushButton{background:%1;color:%2;border:none;border-radius:4px;"
               "padding:8px 12px;font-size:13px;text-align:left;}")
        .arg(c.primary.name(), c.on_accent.name());
  });
}

QIcon eye_icon(const QColor& color) {
  // The icon is drawn on a 32x32 transparent pixmap. Two quadratic curves from (3,16) to (29,16),
  // one pulled up towards y=3 and one down towards y=29, form the almond outline.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, 2.5));
  QPainterPath outline;
  outline.moveTo(3, 16);
  outline.quadTo(16, 3, 29, 16);
  outline.quadTo(16, 29, 3, 16);
  painter.drawPath(outline);
  // The brush is set only after the outline is drawn, so the outline stays hollow while the
  // 4.5-radius pupil at the centre is filled.
  painter.setBrush(color);
  painter.drawEllipse(QPointF(16, 16), 4.5, 4.5);
  return QIcon(pixmap);
}

QIcon trash_icon(const QColor& color) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Round caps and joins soften the ends of the lid, the three-segment handle, the body that
  // tapers from 8.5–23.5 at the top to 10–22 at the bottom, and the two ribs.
  painter.setPen(QPen(color, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawLine(QPointF(6, 9), QPointF(26, 9));   // lid
  painter.drawLine(QPointF(13, 9), QPointF(13, 5));  // handle
  painter.drawLine(QPointF(13, 5), QPointF(19, 5));
  painter.drawLine(QPointF(19, 5), QPointF(19, 9));
  QPainterPath body;
  body.moveTo(8.5, 9);
  body.lineTo(10, 27);
  body.lineTo(22, 27);
  body.lineTo(23.5, 9);
  painter.drawPath(body);
  painter.drawLine(QPointF(14, 13), QPointF(14.5, 23));  // ribs
  painter.drawLine(QPointF(18, 13), QPointF(17.5, 23));
  return QIcon(pixmap);
}

void SectionBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Colours are read on each paint, so the next repaint takes the current theme's border and
  // surface.
  painter.setPen(QPen(current_colors().border, 1));
  painter.setBrush(current_colors().surface);
  // The half-pixel inset puts the 1-pixel pen on pixel centres, so the whole border lies inside
  // the widget; corners have radius 6.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

QWidget* make_divider(QWidget* parent, bool vertical) {
  auto* line = new QWidget(parent);
  if (vertical) {
    // Only one dimension is fixed at one pixel; the layout decides the other.
    line->setFixedWidth(1);
  } else {
    line->setFixedHeight(1);
  }
  // A plain QWidget paints its Window colour only with auto-fill on; the theme callback sets that
  // colour to the border colour.
  line->setAutoFillBackground(true);
  on_theme_change(line, [line](const ThemeColors& c) {
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, c.border);
    line->setPalette(palette);
  });
  return line;
}

SectionBox::SectionBox(QWidget* parent) : QWidget(parent) {
  setObjectName("section_box");
  rows_ = new QVBoxLayout(this);
  // The 1-pixel margins keep rows inside the border that paintEvent draws.
  rows_->setContentsMargins(1, 1, 1, 1);
  rows_->setSpacing(0);
}

void SectionBox::add_row(const std::string& title, QWidget* control) {
  auto* row = new QWidget(this);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  // Stretch 1 on the title pushes the control to the right edge. The empty colour keeps the
  // palette's text colour.
  auto* label = make_label(title, 13, {}, row);
  line->addWidget(label, 1);
  // A null control gives a row with only the title.
  if (control != nullptr) line->addWidget(control);
  add_widget(row);
}

void SectionBox::add_widget(QWidget* row) {
  // The post-increment means the first call sees 0 and adds no divider, while later calls see 1,
  // 2, … and add one each. Three rows therefore get two dividers.
  if (count_++ > 0) {
    rows_->addWidget(make_divider(this, false));
  }
  // Re-parenting lets rows built elsewhere join the box. The 12/10 margins pad every row alike.
  row->setParent(this);
  row->setContentsMargins(12, 10, 12, 10);
  rows_->addWidget(row);
}

QWidget* make_section(const std::string& title, SectionBox* box, QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  // The title's colour is taken as a string when the section is built.
  column->addWidget(make_label(title, 13, current_colors().text_dim.name(), section));
  column->addWidget(box);
  return section;
}

}  // namespace quorvan::gui
