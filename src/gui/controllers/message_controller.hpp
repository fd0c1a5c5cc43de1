// Sending a message and running the agent on it. The user message is stored
// before the field is cleared; the agent's records are produced on a worker
// thread, where the persistence sink stores the final answer in the session
// the message was sent in, then handed to the UI thread, where the event
// rules drive the run's MessageRenderer and the status line. One request
// runs at a time; the chat state's busy flag says when one does (the buttons
// follow it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/events.hpp"

namespace quorvan::gui {

class ChatState;
class QuorvanGUIImproved;
struct RunState;

class MessageController {
 public:
  explicit MessageController(QuorvanGUIImproved& app);

  // Sends the message field's text: slash commands go to the command
  // controller; other text is stored and answered unless a request runs.
  void send_current_message();
  // Runs one agent request for `text`, already stored as `user_conv_id`.
  void process_message(const std::string& text, const std::string& user_conv_id);
  // Cancels the running request.
  void stop_generation();
  // Asks the last question of the chat again: its answer is deleted and the
  // same stored question runs once more in the same session, so the new
  // answer takes the old one's place (the model then sees the history it
  // saw the first time, not two answers to one question). False, with the
  // reason in the status line, while a run goes on or when there is no
  // answered question.
  bool regenerate_last();
  // Whether regenerate_last() would run now.
  bool can_regenerate() const;

 private:
  // The event rules (UI thread).
  void apply_event(const std::shared_ptr<RunState>& run, const agent::Event& event);
  // Steps 7-10 once the stream has ended (UI thread).
  void finish_run(const std::shared_ptr<RunState>& run, const std::string& error, bool cancelled);
  // The run's session is the one on screen.
  bool shown(const RunState& run) const;
  // The last answer in the chat's messages and the question it answers
  // (indexes into the chat state's messages); nullopt when there is none or
  // a question follows it.
  std::optional<std::pair<std::size_t, std::size_t>> last_exchange() const;

  QuorvanGUIImproved& app_;
  ChatState& state_;
  std::shared_ptr<RunState> run_;
};

}  // namespace quorvan::gui
