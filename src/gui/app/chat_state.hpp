// ChatState: what the desktop window shows of one chat, in one place: the
// open session (`current_session_id`), the messages on screen (`messages`),
// the token count of the bottom bar (`total_tokens`) and whether a request
// runs (`is_processing`, with the run's cancel source `current_task`).
// Controllers read and change the chat through it; the widgets that show
// this state follow its signals.
//
// Each setter emits its signal only when the value really changes, so a
// listener may refresh its widgets on every signal. UI thread only: the
// worker threads post to the window, which changes the state there.
#pragma once

#include <QObject>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::gui {

// One message of the chat on screen: role, content, conversation_id,
// timestamp always; reply_to, steps, duration_seconds on answers of this run;
// the stored row's fields on loaded messages.
using MessageEntry = ordered_json;

class ChatState : public QObject {
  Q_OBJECT

 public:
  explicit ChatState(QObject* parent = nullptr);

  // --- the open session (none for a new chat that has no message yet)
  const std::optional<std::string>& current_session_id() const { return current_session_id_; }
  // Whether `id` is the open session.
  bool is_session(const std::string& id) const {
    return current_session_id_ && *current_session_id_ == id;
  }
  void set_current_session_id(const std::optional<std::string>& id);

  // --- the messages on screen, oldest first
  const std::vector<MessageEntry>& messages() const { return messages_; }
  void set_messages(std::vector<MessageEntry> entries);
  void append_message(MessageEntry entry);
  // Puts older messages before the first one, in their order.
  void prepend_messages(std::vector<MessageEntry> entries);
  // Removes the messages stored as `conversation_id`; how many went.
  std::size_t remove_message(const std::string& conversation_id);
  void clear_messages();

  // --- the token counter (the context size, or a count of the messages)
  long long total_tokens() const { return total_tokens_; }
  void set_total_tokens(long long tokens);
  // Sets the token count to a count of the messages as one list (the
  // message-list counter). Each message's own count is kept while its role
  // and text stay the same, so a long chat costs only its new messages.
  void recount_tokens();
  // How many messages the last recount_tokens() counted afresh.
  std::size_t recounted() const { return recounted_; }

  // --- the running request
  bool is_processing() const { return processing_; }
  void set_processing(bool busy);
  // The running run's cancel source (null when none runs).
  const std::shared_ptr<CancelSource>& current_task() const { return current_task_; }
  void set_current_task(std::shared_ptr<CancelSource> cancel);
  // Cancels the running run; false when none runs or it is cancelled already.
  bool cancel_current_task();

 Q_SIGNALS:
  void session_changed();
  void messages_changed();
  void tokens_changed(long long tokens);
  void busy_changed(bool busy);

 private:
  std::optional<std::string> current_session_id_;
  std::vector<MessageEntry> messages_;
  long long total_tokens_ = 0;
  bool processing_ = false;
  std::shared_ptr<CancelSource> current_task_;
  // Per message, in the order of `messages_`: a hash of its role and text
  // and its count as a one-message list (0: not counted yet).
  std::vector<std::pair<std::size_t, std::size_t>> token_counts_;
  std::size_t recounted_ = 0;
};

}  // namespace quorvan::gui
