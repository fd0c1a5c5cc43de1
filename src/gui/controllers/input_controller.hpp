// The message field's command hints: shown while the text is the start of a
// slash command, chosen by click or Enter, highlighted with Up and Down.
#pragma once

#include <string>
#include <vector>

namespace quorvan::gui {

class QuorvanGUIImproved;

// Commands of the table, in order, whose name starts with `text` (exactly,
// case-sensitive); empty unless `text` starts with "/".
std::vector<std::string> matching_commands(
    const std::vector<std::pair<std::string, std::string>>& commands, const std::string& text);

class InputController {
 public:
  explicit InputController(QuorvanGUIImproved& app) : app_(app) {}

  void on_send_message();
  void on_input_change();
  void on_command_hint_selected(const std::string& command);
  void update_command_hints_highlight();
  // Hides the hint box and empties the hint state.
  void hide_hints();

 private:
  QuorvanGUIImproved& app_;
};

}  // namespace quorvan::gui
