// SessionListItem: one row of the sessions sidebar, built from one stored
// session: a chat icon, the title cut to one line, a line with the message
// count and the creation time, and a menu with rename and delete. The row is
// blue while it is the active one and grey while the pointer is over it; the
// background changes with a short ease-out animation.
#pragma once

#include <QColor>
#include <QFrame>
#include <QString>
#include <functional>
#include <string>

#include "storage/records.hpp"

class QDateTime;
class QLabel;
class QMenu;
class QToolButton;
class QVariantAnimation;

namespace quorvan::gui {

class SessionListItem : public QFrame {
 public:
  using Action = std::function<void(const std::string& session_id)>;
  struct Actions {
    Action on_click;
    // The menu holds an entry only for the actions given.
    Action on_delete;
    Action on_rename;
  };

  static constexpr int RADIUS = 8;
  static constexpr int ANIMATION_MS = 200;

  // `now` places the creation time on the viewer's clock.
  SessionListItem(const storage::SessionRead& session, bool active, Actions actions,
                  const QDateTime& now, QWidget* parent = nullptr);

  const std::string& session_id() const { return session_id_; }
  bool is_active() const { return active_; }
  void set_active(bool active);
  // The whole title (shown cut to the row's width).
  QString title_text() const;
  QString subtitle_text() const;
  // Null when the row has no menu entries.
  QToolButton* menu_button() const { return menu_button_; }
  QMenu* menu() const { return menu_; }
  // The background the row is animating to.
  QColor target_background() const { return target_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void animate_to(const QColor& color);
  void update_look();

  std::string session_id_;
  bool active_;
  bool hovered_ = false;
  Actions actions_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* subtitle_;
  QToolButton* menu_button_ = nullptr;
  QMenu* menu_ = nullptr;
  QVariantAnimation* animation_;
  QColor background_;
  QColor target_;
};

}  // namespace quorvan::gui
