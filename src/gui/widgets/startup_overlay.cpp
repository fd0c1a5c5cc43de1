/*
 * Covers its parent with a dimmed layer and a centred, themed panel holding a spinner, a title and
 * a status line. The overlay tracks its parent's size by filtering the parent's resize events.
 * `raise` puts it above the sibling widgets that exist when it is made.
 */
#include "gui/widgets/startup_overlay.hpp"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/spinner.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

StartupOverlay::StartupOverlay(QWidget* parent) : QWidget(parent) {
  setObjectName("startup_overlay");
  // The overlay paints its own translucent fill in paintEvent, so no opaque system background is
  // drawn first.
  setAttribute(Qt::WA_NoSystemBackground);
  auto* outer = new QVBoxLayout(this);
  auto* panel = new QFrame(this);
  panel->setObjectName("startup_panel");
  panel->setFixedSize(420, 220);
  themed_style(panel, [](const ThemeColors& c) {
    return QString(
               "#startup_panel{background:%1;border-radius:16px;}"
               "QLabel{color:%2;font-size:18px;font-weight:600;}"
               "#startup_status{color:%3;font-size:13px;font-weight:normal;}")
        .arg(c.surface.name(), c.text.name(), c.text_dim.name());
  });
  outer->addWidget(panel, 0, Qt::AlignCenter);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);
  column->addStretch();
  auto* ring = new Spinner(36, 3, current_colors().accent, panel);
  // The ring's colour follows the theme's accent.
  on_theme_change(ring, [ring](const ThemeColors& c) { ring->set_color(c.accent); });
  column->addWidget(ring, 0, Qt::AlignHCenter);
  title_ = new QLabel(qs(t("app.startup_title")), panel);
  title_->setAlignment(Qt::AlignCenter);
  column->addWidget(title_);
  status_ = new QLabel(qs(t("app.startup_subtitle")), panel);
  status_->setObjectName("startup_status");
  status_->setAlignment(Qt::AlignCenter);
  status_->setWordWrap(true);
  column->addWidget(status_);
  column->addStretch();
  // Without a parent, the overlay neither sizes itself nor follows resizes.
  if (parent != nullptr) {
    parent->installEventFilter(this);
    setGeometry(parent->rect());
  }
  raise();
}

void StartupOverlay::set_status(const std::string& text) {
  if (status_ != nullptr) status_->setText(qs(text));
}

QString StartupOverlay::status() const {
  return status_ != nullptr ? status_->text() : QString();
}

bool StartupOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parent() && event->type() == QEvent::Resize) {
    setGeometry(static_cast<QWidget*>(watched)->rect());
  }
  // Returns false so the parent still handles its own resize.
  return false;
}

void StartupOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Black at 72% opacity; 255 × 0.72 = 183.6 truncates to alpha 183.
  p.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(255 * 0.72)));
}

}  // namespace quorvan::gui
