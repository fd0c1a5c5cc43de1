// The window's keyboard shortcuts, seen by an event filter on the message
// field: hint navigation, double Escape, Ctrl+Enter (Cmd+Enter) to send and
// Ctrl+N / Ctrl+L / Ctrl+Q. Plain Enter is left to the field (a line break).
#pragma once

class QKeyEvent;

namespace quorvan::gui {

class QuorvanGUIImproved;

class KeyboardController {
 public:
  explicit KeyboardController(QuorvanGUIImproved& app) : app_(app) {}
  // True when the key was consumed.
  bool on_keyboard(QKeyEvent* event);

 private:
  QuorvanGUIImproved& app_;
};

}  // namespace quorvan::gui
