// Sending a message: the user's bubble, the agent run on a worker thread with
// its text streamed into an answer bubble, and stopping a run. Step cards,
// tool cards and titles are not drawn here yet.
#pragma once

#include <string>

namespace quorvan::gui {

class QuorvanGUIImproved;

class MessageController {
 public:
  explicit MessageController(QuorvanGUIImproved& app) : app_(app) {}

  // Sends the message field's text: slash commands go to the command
  // controller; other text starts an agent run unless one is running.
  void send_current_message();
  // Cancels the running request.
  void stop_generation();
  // Shows the stop button and the busy ring while a request runs.
  void set_busy(bool busy);

 private:
  QuorvanGUIImproved& app_;
};

}  // namespace quorvan::gui
