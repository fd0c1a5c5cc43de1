// The window's keyboard shortcuts. Ctrl+N / Ctrl+L / Ctrl+Q, a double Escape
// and Ctrl+Enter (Cmd+Enter) work whatever widget of the window has the
// focus: an application-wide filter sees every key press meant for a widget
// of the window (dialogs and pop-ups are windows of their own and keep their
// keys). Hint navigation belongs to the message field only; plain Enter is
// left to the field (a line break).
#pragma once

#include <QObject>
#include <QPointer>

class QKeyEvent;
class QWidget;

namespace quorvan::gui {

class QuorvanGUIImproved;

class KeyboardController : public QObject {
 public:
  explicit KeyboardController(QuorvanGUIImproved& app) : app_(app) {}
  // Starts seeing the key presses of `window`'s widgets; stops when this
  // controller or the window goes.
  void watch(QWidget* window);
  // A key press in the message field; true when the key was consumed.
  bool on_keyboard(QKeyEvent* event);
  // A key press anywhere else in the window; true when it was a window
  // shortcut (then consumed).
  bool on_window_key(QKeyEvent* event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QuorvanGUIImproved& app_;
  QPointer<QWidget> window_;
};

}  // namespace quorvan::gui
