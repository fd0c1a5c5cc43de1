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
  QObject::connect(this, &QLineEdit::returnPressed, this, [this] { commit(); });
}

void CommitLineEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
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
  if (suspended_ || !on_commit_) return;
  // The handler may replace this field; keep the callable alive meanwhile.
  const auto handler = on_commit_;
  guarded("settings field", handler);
}

SecretField::SecretField(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  field_ = new CommitLineEdit(this);
  field_->setEchoMode(QLineEdit::Password);
  reveal_ = new QToolButton(this);
  reveal_->setObjectName("reveal");
  reveal_->setCheckable(true);
  reveal_->setAutoRaise(true);
  reveal_->setIcon(eye_icon(QColor("#a0a0a0")));
  reveal_->setToolTip(QStringLiteral("Show / hide"));
  QObject::connect(reveal_, &QToolButton::toggled, field_, [this](bool shown) {
    field_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
  });
  row->addWidget(field_, 1);
  row->addWidget(reveal_);
}

QLabel* make_label(const std::string& text, int pixel_size, const QString& color, QWidget* parent,
                   bool bold) {
  auto* label = new QLabel(qs(text), parent);
  QFont font = label->font();
  font.setPixelSize(pixel_size);
  if (bold) font.setWeight(QFont::DemiBold);
  label->setFont(font);
  if (!color.isEmpty()) set_label_color(label, color);
  return label;
}

void set_label_color(QLabel* label, const QString& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(color));
  label->setPalette(palette);
}

void style_settings_dialog(QWidget* dialog) {
  QPalette palette = dialog->palette();
  palette.setColor(QPalette::Window, QColor("#1e1e1e"));
  palette.setColor(QPalette::WindowText, QColor("#e0e0e0"));
  palette.setColor(QPalette::Base, QColor("#252526"));
  palette.setColor(QPalette::AlternateBase, QColor("#2d2d2d"));
  palette.setColor(QPalette::Text, QColor("#e0e0e0"));
  palette.setColor(QPalette::Button, QColor("#2d2d2d"));
  palette.setColor(QPalette::ButtonText, QColor("#e0e0e0"));
  palette.setColor(QPalette::PlaceholderText, QColor("#808080"));
  palette.setColor(QPalette::Highlight, QColor("#3b82f6"));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::ToolTipBase, QColor("#2d2d2d"));
  palette.setColor(QPalette::ToolTipText, QColor("#e0e0e0"));
  dialog->setPalette(palette);
  dialog->setAutoFillBackground(true);
}

void style_button(QAbstractButton* button, ButtonKind kind) {
  // Small sheets on single buttons only: the dialogs carry none, so the
  // palette reaches every other widget.
  switch (kind) {
    case ButtonKind::primary:
      button->setStyleSheet(
          "QPushButton{background:#3b82f6;color:white;border:none;border-radius:4px;"
          "padding:6px 16px;}QPushButton:hover{background:#2563eb;}");
      break;
    case ButtonKind::danger:
      button->setStyleSheet(
          "QPushButton{background:#f44336;color:white;border:none;border-radius:4px;"
          "padding:6px 16px;}");
      break;
    case ButtonKind::link:
      button->setStyleSheet(
          "QPushButton{color:#3b82f6;background:transparent;border:none;padding:4px 8px;}");
      break;
    case ButtonKind::category:
      button->setStyleSheet(
          "QPushButton{background:transparent;color:#808080;border:none;border-radius:4px;"
          "padding:8px 12px;font-size:13px;text-align:left;}"
          "QPushButton:hover{background:#2d2d2d;}");
      break;
    case ButtonKind::category_selected:
      button->setStyleSheet(
          "QPushButton{background:#3b82f6;color:white;border:none;border-radius:4px;"
          "padding:8px 12px;font-size:13px;text-align:left;}");
      break;
  }
}

QIcon eye_icon(const QColor& color) {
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
  painter.setBrush(color);
  painter.drawEllipse(QPointF(16, 16), 4.5, 4.5);
  return QIcon(pixmap);
}

QIcon trash_icon(const QColor& color) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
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
  painter.setPen(QPen(QColor("#383838"), 1));
  painter.setBrush(QColor("#2d2d2d"));
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

QWidget* make_divider(QWidget* parent, bool vertical) {
  auto* line = new QWidget(parent);
  if (vertical) {
    line->setFixedWidth(1);
  } else {
    line->setFixedHeight(1);
  }
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, QColor("#383838"));
  line->setPalette(palette);
  line->setAutoFillBackground(true);
  return line;
}

SectionBox::SectionBox(QWidget* parent) : QWidget(parent) {
  setObjectName("section_box");
  rows_ = new QVBoxLayout(this);
  rows_->setContentsMargins(1, 1, 1, 1);
  rows_->setSpacing(0);
}

void SectionBox::add_row(const std::string& title, QWidget* control) {
  auto* row = new QWidget(this);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  auto* label = make_label(title, 13, {}, row);
  line->addWidget(label, 1);
  if (control != nullptr) line->addWidget(control);
  add_widget(row);
}

void SectionBox::add_widget(QWidget* row) {
  if (count_++ > 0) {
    rows_->addWidget(make_divider(this, false));
  }
  row->setParent(this);
  row->setContentsMargins(12, 10, 12, 10);
  rows_->addWidget(row);
}

QWidget* make_section(const std::string& title, SectionBox* box, QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(make_label(title, 13, "#808080", section));
  column->addWidget(box);
  return section;
}

}  // namespace quorvan::gui
