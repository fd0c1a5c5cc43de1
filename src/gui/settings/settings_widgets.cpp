#include "gui/settings/settings_widgets.hpp"

#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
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
  reveal_->setText(QString::fromUtf8("\xF0\x9F\x91\x81"));  // eye
  reveal_->setToolTip(QStringLiteral("Show / hide"));
  QObject::connect(reveal_, &QToolButton::toggled, field_, [this](bool shown) {
    field_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
  });
  row->addWidget(field_, 1);
  row->addWidget(reveal_);
}

QLabel* make_label(const std::string& text, int pixel_size, const QString& color, QWidget* parent) {
  auto* label = new QLabel(qs(text), parent);
  QString style = QString("font-size:%1px;").arg(pixel_size);
  if (!color.isEmpty()) style += QString("color:%1;").arg(color);
  label->setStyleSheet(style);
  return label;
}

SectionBox::SectionBox(QWidget* parent) : QWidget(parent) {
  setObjectName("section_box");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet("#section_box{background:#2d2d2d;border:1px solid #383838;border-radius:6px;}");
  rows_ = new QVBoxLayout(this);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(0);
}

void SectionBox::add_row(const std::string& title, QWidget* control) {
  auto* row = new QWidget(this);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  auto* label = make_label(title, 13, "#e0e0e0", row);
  line->addWidget(label, 1);
  if (control != nullptr) line->addWidget(control);
  add_widget(row);
}

void SectionBox::add_widget(QWidget* row) {
  if (count_++ > 0) {
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    divider->setStyleSheet("background:#383838;border:none;");
    rows_->addWidget(divider);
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
