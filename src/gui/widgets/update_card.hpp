// The card that offers a downloaded update: a raised panel in the window's
// lower right corner (20 pixels from both edges, kept there on resize) that
// slides in over 300 ms. It shows an update icon, the title, a close
// button, the version line and the buttons "Later" and "Install now".
#pragma once

#include <QFrame>
#include <QPointer>
#include <QPropertyAnimation>
#include <functional>
#include <string>

class QPushButton;
class QToolButton;

namespace quorvan::gui {

class UpdateCard : public QFrame {
 public:
  // `on_dismiss` runs for the close button and "Later", `on_install` for
  // "Install now"; the card does not remove itself.
  UpdateCard(QWidget* host, const std::string& version, std::function<void()> on_dismiss,
             std::function<void()> on_install);

  // Slides the card in from below the window's edge.
  void slide_in();

  QToolButton* close_button() const { return close_; }
  QPushButton* later_button() const { return later_; }
  QPushButton* install_button() const { return install_; }

  static constexpr int MARGIN = 20;
  static constexpr int ANIMATION_MS = 300;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPoint resting_place() const;

  QToolButton* close_ = nullptr;
  QPushButton* later_ = nullptr;
  QPushButton* install_ = nullptr;
  QPointer<QPropertyAnimation> animation_;
};

}  // namespace quorvan::gui
