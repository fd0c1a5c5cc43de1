// Sessions of the chat area: the session created for the first message, the
// most recent session loaded at start-up, a new chat. The sidebar listing,
// paging, renaming and titles are not handled here yet; those calls only log.
#pragma once

#include <optional>
#include <string>

namespace quorvan::gui {

class QuorvanGUIImproved;

class ConversationController {
 public:
  explicit ConversationController(QuorvanGUIImproved& app) : app_(app) {}

  // The current session's identifier, creating the session when the chat is
  // new. Any thread; the new identifier is posted to the window.
  std::optional<std::string> ensure_session();
  void on_new_chat();
  void on_select_session(const std::string& session_id);
  void on_delete_session(const std::string& session_id);
  void on_rename_session(const std::string& session_id);
  void on_delete_conversation(const std::string& conversation_id);
  void load_more_sessions();
  // Reads the most recently updated session and its messages (on the calling
  // thread, a worker at start-up) and posts them to the window. False when
  // there is none.
  bool load_most_recent_session();
  void generate_conversation_title(const std::string& content);

 private:
  // Reads a session's messages and posts them to the window.
  bool load_session(const std::string& session_id, const std::string& title);

  QuorvanGUIImproved& app_;
};

}  // namespace quorvan::gui
