// The window's keyboard shortcuts. Ctrl+N / Ctrl+L / Ctrl+Q, a double Escape
// and Ctrl+Enter (Cmd+Enter) work whatever widget of the window has the
// focus: an application-wide filter sees every key press meant for a widget
// of the window (dialogs and pop-ups are windows of their own and keep their
// keys). Hint navigation belongs to the message field only. In the field the
// setting `desktop.send_key` decides what sends: Ctrl+Enter (plain Enter adds a
// line, the default) or Enter (Ctrl+Enter adds a line); Shift+Enter always
// adds a line.
#pragma once

#include <QObject>
#include <QPointer>
#include <string>

class QKeyEvent;
class QWidget;

namespace quorvan::config {
class ConfigManager;
}

namespace quorvan::gui {

// Whether plain Enter sends in the message field (`desktop.send_key` is
// "enter"); false when the configuration file cannot be read.
bool enter_sends(const config::ConfigManager& config);
// The localisation key of the message field's hint for the send key in use.
std::string input_hint_key(const config::ConfigManager& config);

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
  // Sends the field's text from the event loop, after the key is handled.
  void send_later();
  QuorvanGUIImproved& app_;
  QPointer<QWidget> window_;
};

}  // namespace quorvan::gui
