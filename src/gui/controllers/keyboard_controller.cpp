#include "gui/controllers/keyboard_controller.hpp"

#include <QFrame>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTimer>

#include "gui/app/quorvan_gui.hpp"
#include "gui/controllers/input_controller.hpp"
#include "gui/i18n/i18n.hpp"

namespace quorvan::gui {

bool KeyboardController::on_keyboard(QKeyEvent* event) {
  const int key = event->key();
  const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
  const auto modifiers = event->modifiers();
  // Qt reports the Command key of macOS as Ctrl; Meta is accepted as well.
  const bool command = (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) != 0;

  const bool hints_visible =
      app_.command_hints_container != nullptr && app_.command_hints_container->isVisible();
  if (hints_visible) {
    const int count = static_cast<int>(app_.filtered_commands.size());
    if (key == Qt::Key_Up) {
      if (count > 0) {
        app_.selected_command_index =
            app_.selected_command_index <= 0 ? count - 1 : app_.selected_command_index - 1;
        app_._update_command_hints_highlight();
      }
      return true;
    }
    if (key == Qt::Key_Down) {
      if (count > 0) {
        app_.selected_command_index =
            app_.selected_command_index < 0 || app_.selected_command_index >= count - 1
                ? 0
                : app_.selected_command_index + 1;
        app_._update_command_hints_highlight();
      }
      return true;
    }
    if (enter && !command && app_.selected_command_index >= 0 &&
        app_.selected_command_index < count) {
      const std::string chosen = app_.filtered_commands[app_.selected_command_index];
      app_._on_command_hint_selected(chosen);
      return true;
    }
    if (key == Qt::Key_Escape) {
      app_.input_controller->hide_hints();
      return true;
    }
  }

  if (key == Qt::Key_Escape) {
    const double now = QuorvanGUIImproved::now_seconds();
    if (now - app_._last_esc_time < QuorvanGUIImproved::_DOUBLE_ESC_INTERVAL) {
      if (app_.is_processing) {
        app_._on_stop_generation();
        app_._set_status(t("status.force_stopped"));
      } else if (app_.message_input != nullptr) {
        app_.message_input->clear();
      }
    }
    app_._last_esc_time = now;
    return true;
  }

  if (enter && command) {
    app_.input_controller->hide_hints();
    // Sent from the event loop, after this key event has been handled.
    QTimer::singleShot(0, &app_, [app = &app_] { app->_send_current_message(); });
    return true;
  }

  if (command) {
    switch (key) {
      case Qt::Key_N:
        app_._on_new_chat();
        return true;
      case Qt::Key_L:
        app_._on_clear_chat();
        return true;
      case Qt::Key_Q:
        app_.exit_app();
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace quorvan::gui
