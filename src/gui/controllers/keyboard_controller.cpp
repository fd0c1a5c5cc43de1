/*
 * Routes the key presses of one window. An application-wide event filter picks the key presses
 * aimed at enabled widgets of the watched window. Those of the message field go to on_keyboard,
 * and all others go to on_window_key. on_keyboard handles hint navigation and Enter first, then
 * falls back to on_window_key, so window shortcuts also work from the field. Every send goes
 * through send_later, which clears the hints and posts the send to the event loop. enter_sends
 * reads the raw configuration on each Enter, so a changed send_key takes effect without a restart.
 */
#include "gui/controllers/keyboard_controller.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>

#include "config/config_manager.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/controllers/input_controller.hpp"
#include "gui/controllers/layout_builder.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/session_sidebar.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

bool enter_sends(const config::ConfigManager& config) {
  try {
    // A section of the file ("desktop"), outside the typed model; the schema
    // admits "ctrl_enter" and "enter", and absent means "ctrl_enter".
    if (!config.user_config_exists()) return false;
    const ordered_json settings = config.get_raw_config();
    const auto desktop = settings.find("desktop");
    if (desktop == settings.end() || !desktop->is_object()) return false;
    const auto key = desktop->find("send_key");
    // A missing key, a non-string value or any value other than "enter" all give false, which
    // means Ctrl+Enter sends.
    return key != desktop->end() && key->is_string() && key->get<std::string>() == "enter";
  } catch (const std::exception&) {
    // Any exception while reading the configuration also falls back to Ctrl+Enter, so a broken
    // file cannot break key handling.
    return false;
  }
}

std::string input_hint_key(const config::ConfigManager& config) {
  return enter_sends(config) ? "input.placeholder_enter" : "input.placeholder";
}

void KeyboardController::send_later() {
  app_.input_controller->hide_hints();
  // The zero-delay single shot runs after the current key event has returned. Because it is bound
  // to the app object, it is dropped if the app is destroyed first.
  QTimer::singleShot(0, &app_, [app = &app_] { app->_send_current_message(); });
}

void KeyboardController::watch(QWidget* window) {
  window_ = window;
  // Filtering at application level sees each key before the focused widget does. Without an
  // application instance, no filter is installed and no shortcut works.
  if (QCoreApplication::instance() != nullptr)
    QCoreApplication::instance()->installEventFilter(this);
}

bool KeyboardController::eventFilter(QObject* watched, QEvent* event) {
  // Only key presses sent to widgets are looked at. Returning false lets every other event reach
  // its target unchanged.
  if (event->type() != QEvent::KeyPress || window_ == nullptr || !watched->isWidgetType()) {
    return false;
  }
  auto* widget = static_cast<QWidget*>(watched);
  // Dialogs, pop-ups and disabled widgets keep their own keys. window_ is a QPointer, so a
  // destroyed window reads as null and the check above then lets every event pass.
  if (widget->window() != window_ || !widget->isEnabled()) return false;
  bool consumed = false;
  guarded("key press", [&] {
    auto* key = static_cast<QKeyEvent*>(event);
    // consumed is set only inside the handler. If the handler does not complete, the key is passed
    // on to the widget.
    consumed = widget == app_.message_input ? on_keyboard(key) : on_window_key(key);
  });
  return consumed;
}

bool KeyboardController::on_keyboard(QKeyEvent* event) {
  const int key = event->key();
  const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
  const auto modifiers = event->modifiers();
  // Qt reports the Command key of macOS as Ctrl; Meta is accepted as well.
  const bool command = (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) != 0;

  const bool hints_visible =
      app_.command_hints_container != nullptr && app_.command_hints_container->isVisible();
  // While the hints are visible, Up, Down and Escape are swallowed even when the list is empty.
  // They neither move the text cursor nor reach the window shortcuts.
  if (hints_visible) {
    const int count = static_cast<int>(app_.filtered_commands.size());
    if (key == Qt::Key_Up) {
      if (count > 0) {
        // Up wraps around. With 4 matches, no selection (-1) or row 0 goes to row 3, and row 2
        // goes to row 1.
        app_.selected_command_index =
            app_.selected_command_index <= 0 ? count - 1 : app_.selected_command_index - 1;
        app_._update_command_hints_highlight();
      }
      return true;
    }
    if (key == Qt::Key_Down) {
      if (count > 0) {
        // Down wraps the other way. With 4 matches, -1 or row 3 goes to 0, and row 1 goes to 2.
        app_.selected_command_index =
            app_.selected_command_index < 0 || app_.selected_command_index >= count - 1
                ? 0
                : app_.selected_command_index + 1;
        app_._update_command_hints_highlight();
      }
      return true;
    }
    // Enter picks a hint only when a row is selected. With no selection it falls through to the
    // send rules below, and Ctrl+Enter skips the hints entirely.
    if (enter && !command && app_.selected_command_index >= 0 &&
        app_.selected_command_index < count) {
      const std::string chosen = app_.filtered_commands[app_.selected_command_index];
      app_._on_command_hint_selected(chosen);
      return true;
    }
    if (key == Qt::Key_Escape) {
      // This Escape only closes the hints. It returns early, so it does not count as the first
      // press of a double Escape.
      app_.input_controller->hide_hints();
      return true;
    }
  }

  if (enter) {
    // Shift+Enter adds a line whatever the setting; the other of Enter and
    // Ctrl+Enter adds one too. Lines are added here, as plain line breaks.
    const bool shift = (modifiers & Qt::ShiftModifier) != 0;
    // Trace: with send_key "enter", plain Enter sends and Ctrl+Enter adds a line. With the
    // default, plain Enter adds a line and Ctrl+Enter sends. Shift with either key always adds a
    // line.
    const bool sends = !shift && (enter_sends(app_.config()) ? !command : command);
    if (sends) {
      send_later();
    } else if (app_.message_input != nullptr) {
      app_.message_input->insertPlainText("\n");
      app_.message_input->ensureCursorVisible();
    }
    // Every Enter in the field is consumed here, so the field never inserts its own paragraph
    // break.
    return true;
  }

  // Keys the field does not handle itself still reach the window shortcuts.
  return on_window_key(event);
}

bool KeyboardController::on_window_key(QKeyEvent* event) {
  const int key = event->key();
  const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
  const auto modifiers = event->modifiers();
  const bool command = (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) != 0;

  // In the narrow layout with the sidebar open, Escape only closes the sidebar. It leaves
  // _last_esc_time unchanged.
  if (key == Qt::Key_Escape && !command && app_.layout_builder->narrow() &&
      app_.sidebar != nullptr && app_.sidebar->isVisible()) {
    app_.layout_builder->show_chat();  // the folded sidebar closes first
    return true;
  }
  if (key == Qt::Key_Escape && !command) {
    const double now = QuorvanGUIImproved::now_seconds();
    // Two Escapes within _DOUBLE_ESC_INTERVAL seconds stop a running generation or, when idle,
    // clear the field. A single press only records its time.
    if (now - app_._last_esc_time < QuorvanGUIImproved::_DOUBLE_ESC_INTERVAL) {
      if (app_.state().is_processing()) {
        app_._on_stop_generation();
        app_._set_status(t("status.force_stopped"));
      } else if (app_.message_input != nullptr) {
        app_.message_input->clear();
      }
    }
    // The time is recorded on every press, including one that acted, so a third quick press acts
    // again.
    app_._last_esc_time = now;
    return true;
  }

  // This is reached only from widgets other than the message field, because on_keyboard consumes
  // every Enter there.
  if (enter && command) {
    send_later();
    return true;
  }

  // Shortcuts need Ctrl or Meta with neither Alt nor Shift held, so a combination such as
  // Ctrl+Shift+C passes through to the widget.
  if (command && (modifiers & (Qt::AltModifier | Qt::ShiftModifier)) == 0) {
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
      case Qt::Key_C: {
        // Text selected in the chat is copied unless the focused field has
        // a selection of its own.
        if (app_.chat_list == nullptr || app_.chat_list->selected_text().empty()) break;
        QWidget* focus = QApplication::focusWidget();
        // When nothing has focus, the message field's selection is the one checked.
        if (focus == nullptr) focus = app_.message_input;
        if (auto* text = qobject_cast<QPlainTextEdit*>(focus);
            text != nullptr && text->textCursor().hasSelection())
          break;
        if (auto* line = qobject_cast<QLineEdit*>(focus);
            line != nullptr && line->hasSelectedText())
          break;
        // The result of copy_selection decides whether the key press is consumed.
        return app_.chat_list->copy_selection();
      }
      default:
        break;
    }
  }
  return false;
}

}  // namespace quorvan::gui
