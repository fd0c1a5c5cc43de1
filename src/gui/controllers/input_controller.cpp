/*
 * Builds and drives the slash-command hint box above the message field. Each text change
 * recomputes the matching commands from the app's command table and rebuilds one row widget per
 * match, or hides and empties the box when nothing matches. The hint state lives on the app object
 * as filtered_commands, command_hint_items and selected_command_index, and the three must stay in
 * step. The keyboard controller indexes filtered_commands with the selection, and the highlight
 * pass indexes command_hint_items with it. Choosing a hint replaces the field's text and clears
 * that state, and sending clears it before the message goes.
 */
#include "gui/controllers/input_controller.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QVariantAnimation>

#include "gui/app/quorvan_gui.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

std::vector<std::string> matching_commands(
    const std::vector<std::pair<std::string, std::string>>& commands, const std::string& text) {
  std::vector<std::string> out;
  // Text that does not start with a slash gives no matches, so ordinary messages never open the
  // hint box. A bare "/" matches every name in the table that starts with "/".
  if (!text.starts_with("/")) return out;
  for (const auto& [name, description] : commands) {
    // The whole text is the prefix. "/cl" matches "/clear", but "/clear now" matches nothing once
    // anything follows the command name, so the box closes while arguments are typed.
    if (name.starts_with(text)) out.push_back(name);
  }
  return out;
}

void InputController::hide_hints() {
  if (app_.command_hints_container != nullptr) app_.command_hints_container->hide();
  if (app_.command_hints != nullptr) app_.command_hints->clear();
  app_.selected_command_index = -1;
  app_.filtered_commands.clear();
  app_.command_hint_items.clear();
}

void InputController::on_input_change() {
  if (!app_.page || app_.message_input == nullptr) return;
  // Any edit drops the keyboard selection. Up then starts from the last row and Down from the
  // first row of the new list.
  app_.selected_command_index = -1;
  const std::string text = ss(app_.message_input->toPlainText());
  auto matches = matching_commands(app_.COMMANDS, text);
  if (matches.empty()) {
    hide_hints();
    return;
  }
  app_.filtered_commands = std::move(matches);
  app_.command_hint_items.clear();
  QListWidget* list = app_.command_hints;
  // command_hint_items was emptied just above, so it never holds rows of the list being cleared
  // here.
  list->clear();
  for (const auto& name : app_.filtered_commands) {
    std::string description;
    // The description is found by scanning the table for the name. With duplicate names, the text
    // of the last entry wins.
    for (const auto& [command, text_of] : app_.COMMANDS) {
      if (command == name) description = text_of;
    }
    auto* row = new QWidget(list);
    row->setObjectName("hint_row");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(0);
    auto* command = new QLabel(qs(name), row);
    command->setStyleSheet(
        QString("color:%1;font-size:13px;font-weight:600;").arg(current_colors().accent.name()));
    auto* note = new QLabel(qs(" — " + description), row);
    note->setStyleSheet(QString("color:%1;font-size:12px;").arg(current_colors().text_dim.name()));
    layout->addWidget(command);
    layout->addWidget(note, 1);
    auto* item = new QListWidgetItem(list);
    // The name is stored on the item under Qt::UserRole, so the click handler set up in the layout
    // builder can read it back without knowing the row widgets.
    item->setData(Qt::UserRole, qs(name));
    item->setSizeHint(QSize(0, 30));
    list->setItemWidget(item, row);
    // Rows are pushed in the same order as filtered_commands, so one index addresses both the name
    // and its row.
    app_.command_hint_items.push_back(row);
  }
  // The selection is -1 at this point, so every row gets the plain style and no scroll animation
  // starts.
  update_command_hints_highlight();
  app_.command_hints_container->show();
}

void InputController::on_command_hint_selected(const std::string& command) {
  if (app_.message_input == nullptr) return;
  // A trailing space is added after the command so the user can type its argument straight away.
  app_.message_input->setPlainText(qs(command + " "));
  hide_hints();
  QTextCursor cursor = app_.message_input->textCursor();
  cursor.movePosition(QTextCursor::End);
  app_.message_input->setTextCursor(cursor);
  app_.message_input->setFocus();
}

void InputController::update_command_hints_highlight() {
  const QString accent = current_colors().accent.name();
  const QString shade = current_colors().hover.name();
  for (std::size_t i = 0; i < app_.command_hint_items.size(); ++i) {
    QWidget* row = app_.command_hint_items[i];
    // Only the row whose index equals selected_command_index gets the accent border and shaded
    // background. A selection of -1 leaves every row transparent.
    const bool selected = static_cast<int>(i) == app_.selected_command_index;
    row->setProperty("selected", selected);
    row->setStyleSheet(selected ? QString("#hint_row{background:%2;border-left:3px solid "
                                          "%1;border-radius:4px;}")
                                      .arg(accent, shade)
                                : QString("#hint_row{background:transparent;border:none;}"));
  }
  if (app_.selected_command_index >= 0 && app_.command_hints != nullptr) {
    // Scroll to 32 pixels per row above the selection, over 150 ms.
    QScrollBar* bar = app_.command_hints->verticalScrollBar();
    auto* animation = new QVariantAnimation(app_.command_hints);
    animation->setDuration(150);
    animation->setStartValue(bar->value());
    // Example: selection 3 scrolls to 96 pixels. A smaller scrollbar maximum caps the target, so
    // the last rows never overscroll. Each call starts a fresh animation owned by the list, and
    // the animation deletes itself when it stops.
    animation->setEndValue(std::min(bar->maximum(), 32 * app_.selected_command_index));
    QObject::connect(animation, &QVariantAnimation::valueChanged, bar,
                     [bar](const QVariant& v) { bar->setValue(v.toInt()); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

void InputController::on_send_message() {
  // The hints are cleared before the send, so a hint box for a half-typed command does not outlive
  // the message.
  hide_hints();
  app_._send_current_message();
}

}  // namespace quorvan::gui
