// Slash commands typed into the message field. A line that starts with "/"
// is a command for the window: it is neither sent to the agent nor stored.
// The replies are system messages in the chat list. Work that may take a
// while (the compaction preview, the skill reload, the Feishu bridge) runs
// on a worker and its reply follows on the UI thread.
#pragma once

#include <memory>
#include <string>

namespace quorvan::gui {

class QuorvanGUIImproved;
class FeishuCommand;

class CommandController {
 public:
  explicit CommandController(QuorvanGUIImproved& app);
  ~CommandController();

  // Carries out one command line; every outcome is reported in the chat
  // list, nothing is thrown.
  void handle_command(const std::string& text);

  // Whether a command still has work under way on a worker.
  bool busy() const;

 private:
  void reset();
  void context();
  // Compacts the history of the session on screen with the context manager
  // the agent keeps for it. The result is a preview: the stored
  // conversation and the token count stay as they are.
  void compress();
  void skills();
  // Picks up skill folders added on disk since the library was read.
  void reload();
  void new_chat();
  void rename(const std::string& title);
  void history();

  QuorvanGUIImproved& app_;
  std::unique_ptr<FeishuCommand> feishu_;
  int running_ = 0;  // commands with work on a worker
};

}  // namespace quorvan::gui
