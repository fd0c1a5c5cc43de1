// Feedback in the window: the status line, system messages in the chat list,
// the error dialog, the snack bar, the token display and the busy controls
// (send and stop buttons, the busy ring). The window connects the chat
// state's signals to the token display, show_busy and refresh_chat_actions.
#pragma once

#include <optional>
#include <string>

class QLabel;
class QTimer;

namespace quorvan::gui {

class QuorvanGUIImproved;

class UIFeedbackController {
 public:
  explicit UIFeedbackController(QuorvanGUIImproved& app) : app_(app) {}

  // Empties the chat list; messages, tokens and the session stay.
  void on_clear_chat();
  void add_system_message(const std::string& text);
  // `current` defaults to the chat state's tokens, `max_tokens` to the input
  // budget.
  void update_token_display(std::optional<long long> current = std::nullopt,
                            std::optional<long long> max_tokens = std::nullopt);
  void update_toolbar_title(const std::optional<std::string>& title = std::nullopt);
  void set_status(const std::string& text);
  // While a request runs: the stop button and the busy ring instead of the
  // send button.
  void show_busy(bool busy);
  // Repaints the chat list's row actions (the last answer's Regenerate).
  void refresh_chat_actions();
  // A window-modal dialog titled `dialogs.error_title` (red) with one
  // `dialogs.confirm` button.
  void show_error(const std::string& message);
  // A short note at the bottom of the window, hidden after four seconds.
  void show_snackbar(const std::string& message);

  QLabel* snackbar() const { return snackbar_; }

 private:
  QuorvanGUIImproved& app_;
  QLabel* snackbar_ = nullptr;
  QTimer* snackbar_timer_ = nullptr;
};

// The token bar's colour for a count against a budget: "red" above 90 %,
// "orange" above 70 %, else "blue".
const char* token_bar_color(long long current, long long max_tokens);

}  // namespace quorvan::gui
