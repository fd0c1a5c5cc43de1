/*
 * Builds a fixed-width card as a child of host, with themed colours and a fixed dark drop shadow.
 * slide_in animates the card's position from the host's bottom edge to a resting point MARGIN
 * pixels in from the lower right corner. An event filter on host puts the card back at that point
 * on each resize and cancels any animation still running. The buttons only forward to the
 * callbacks.
 */
#include "gui/widgets/update_card.hpp"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

UpdateCard::UpdateCard(QWidget* host, const std::string& version, std::function<void()> on_dismiss,
                       std::function<void()> on_install)
    : QFrame(host) {
  setObjectName("update_card");
  themed_style(this, [](const ThemeColors& c) {
    return QString(
               "#update_card{background:%1;border:1px solid %2;border-radius:10px;}"
               "#update_card QLabel{color:%3;}")
        .arg(c.surface.name(), c.border.name(), c.text.name());
  });
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(24);
  shadow->setOffset(0, 4);
  shadow->setColor(QColor(0, 0, 0, 160));
  setGraphicsEffect(shadow);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 12, 14);
  column->setSpacing(8);

  auto* header = new QHBoxLayout();
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_BrowserReload).pixmap(18, 18));
  header->addWidget(icon);
  auto* title = new QLabel(qs(t("update.ready_title")), this);
  title->setObjectName("update_card_title");
  title->setStyleSheet("font-size:14px;font-weight:bold;");
  header->addWidget(title, 1);
  close_ = new QToolButton(this);
  close_->setObjectName("update_card_close");
  close_->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
  close_->setAutoRaise(true);
  header->addWidget(close_);
  column->addLayout(header);

  auto* text = new QLabel(qs(t("update.ready_desc", std::nullopt, {{"version", version}})), this);
  text->setObjectName("update_card_text");
  text->setWordWrap(true);
  column->addWidget(text);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  later_ = new QPushButton(qs(t("common.later")), this);
  later_->setObjectName("update_card_later");
  buttons->addWidget(later_);
  install_ = new QPushButton(style()->standardIcon(QStyle::SP_ArrowDown),
                             qs(t("update.install_now")), this);
  install_->setObjectName("update_card_install");
  install_->setDefault(true);
  buttons->addWidget(install_);
  column->addLayout(buttons);

  connect(close_, &QToolButton::clicked, this,
          [on_dismiss] { guarded("update card", on_dismiss); });
  connect(later_, &QPushButton::clicked, this,
          [on_dismiss] { guarded("update card", on_dismiss); });
  connect(install_, &QPushButton::clicked, this,
          [on_install] { guarded("update card", on_install); });

  // adjustSize then sets the height from the layout, so resting_place can rely on height() even
  // before the card is shown.
  setFixedWidth(340);
  adjustSize();
  // Without a host there is no filter, and the resting place is the fixed (MARGIN, MARGIN).
  if (host != nullptr) host->installEventFilter(this);
}

QPoint UpdateCard::resting_place() const {
  const QWidget* host = parentWidget();
  if (host == nullptr) return {MARGIN, MARGIN};
  // For example, an 800 x 600 host and a 340 x 150 card rest at (800 - 340 - 20, 600 - 150 - 20) =
  // (440, 430).
  return {host->width() - width() - MARGIN, host->height() - height() - MARGIN};
}

void UpdateCard::slide_in() {
  const QPoint end = resting_place();
  // Starting at the host's height puts the card's top edge on the bottom edge, fully out of view;
  // the x is already final, so the card rises straight up.
  const QPoint start(end.x(), parentWidget() ? parentWidget()->height() : end.y() + height());
  move(start);
  show();
  raise();
  animation_ = new QPropertyAnimation(this, "pos", this);
  animation_->setDuration(ANIMATION_MS);
  animation_->setStartValue(start);
  animation_->setEndValue(end);
  animation_->setEasingCurve(QEasingCurve::OutCubic);
  // With DeleteWhenStopped the animation deletes itself when it finishes or is stopped, and the
  // QPointer then reads null.
  animation_->start(QAbstractAnimation::DeleteWhenStopped);
}

bool UpdateCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    // Stopping also deletes the animation, so a card that is mid-slide jumps straight to the new
    // resting place.
    if (animation_ != nullptr) animation_->stop();
    animation_ = nullptr;
    move(resting_place());
  }
  // Returns false so the host still handles its own resize.
  return false;
}

}  // namespace quorvan::gui
