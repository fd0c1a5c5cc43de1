// Slash commands typed in the window. Only /clear, /reset, /new, /help and
// /exit act here so far; the others report that they are not available yet.
#pragma once

#include <string>

namespace quorvan::gui {

class QuorvanGUIImproved;

class CommandController {
 public:
  explicit CommandController(QuorvanGUIImproved& app) : app_(app) {}
  void handle_command(const std::string& text);

 private:
  QuorvanGUIImproved& app_;
};

}  // namespace quorvan::gui
