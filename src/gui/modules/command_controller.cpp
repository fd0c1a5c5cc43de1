/*
 * Dispatches a slash command typed in the chat to the window's actions; /help answers with the
 * command list, and any other command gets an unknown-command system message.
 */
#include "gui/modules/command_controller.hpp"

#include "gui/app/quorvan_gui.hpp"
#include "gui/i18n/i18n.hpp"

namespace quorvan::gui {

void CommandController::handle_command(const std::string& text) {
  // Only the first word counts, so "/new chat" gives "/new"; with no space, find returns npos and
  // the whole text is kept.
  const std::string command = text.substr(0, text.find(' '));
  if (command == "/clear" || command == "/reset") {
    app_._on_clear_chat();
  } else if (command == "/new") {
    app_._on_new_chat();
  } else if (command == "/exit") {
    app_.exit_app();
  } else if (command == "/help") {
    std::string help = t("commands.help_title") + "\n";
    for (const auto& [name, description] : app_.COMMANDS) help += "\n" + name + " — " + description;
    app_._add_system_message(help);
  } else {
    app_._add_system_message(t("commands.feedback.unknown", std::nullopt, {{"cmd", command}}));
  }
}

}  // namespace quorvan::gui
