// ConversationController: the sessions and stored messages behind the chat
// area. It creates a session at the first message of a new chat, stores the
// user's message before its run starts, opens a session with its newest messages (and
// the ones before them when the chat list is scrolled to its top), names new
// sessions with the model, pages the sidebar's sessions and runs the rename
// and delete dialogs.
//
// Messages are stored through agent::Turn, the same rows as every front end.
//
// Threads. ensure_session, create_user_conversation, answer_stored,
// load_most_recent_session,
// load_more_sessions and generate_conversation_title may be called on any
// thread: storage runs on the calling thread, and what touches the window
// runs on the UI thread (at once when called there, posted otherwise). A
// title is asked of the model on a worker thread. Everything else belongs to
// the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/turn.hpp"
#include "storage/conversation_service.hpp"
#include "storage/session_service.hpp"
#include "util/json_util.hpp"

namespace quorvan::gui {

class ChatState;
class QuorvanGUIImproved;

class ConversationController {
 public:
  // Messages read per step when opening a session or scrolling back.
  static constexpr int MESSAGE_PAGE = 100;
  // Sessions added to the sidebar per step, and the most it lists by paging.
  static constexpr int SESSION_PAGE = 20;
  static constexpr int SESSION_LIMIT = 100;

  explicit ConversationController(QuorvanGUIImproved& app);

  // The current session's id; a new session is created (and listed first in
  // the sidebar) when the chat has none or its session no longer exists.
  // Storage failures are thrown.
  std::optional<std::string> ensure_session();
  // Stores `content` as a user message of the current session (created when
  // needed). Returns {id, role, content, tokens, session_id}.
  ordered_json create_user_conversation(const std::string& content);
  // An answer row was stored (by the turn, on its worker thread): the
  // session's statistics follow.
  void answer_stored(const agent::StoredRow& answer);
  // Lists the most recently updated sessions (`page_size` of them) and opens
  // the first. False when there is none or reading fails.
  bool load_most_recent_session(int page_size = SESSION_PAGE);
  // Adds up to `page_size` further sessions of the 100 most recently updated
  // ones to the sidebar.
  void load_more_sessions(int page_size = SESSION_PAGE);
  // Names the current session (or `session_id`) from its first message; the
  // title goes to that session even if another one is opened meanwhile.
  void generate_conversation_title(const std::string& content);
  void generate_conversation_title(const std::string& content,
                                   const std::optional<std::string>& session_id);

  void on_new_chat();
  void on_select_session(const std::string& session_id);
  void on_delete_session(const std::string& session_id);
  void on_rename_session(const std::string& session_id);
  // Gives a session a new title (sidebar and toolbar follow); false when the
  // title is blank or the session is gone. Throws on a storage failure.
  bool rename_session(const std::string& session_id, const std::string& title);
  void on_delete_conversation(const std::string& conversation_id);
  // Deletes an answer that is asked again (no dialog); false when it was
  // gone. Throws on a storage failure.
  bool drop_answer(const std::string& conversation_id);
  // Shows the token counter for the chat on screen: the context size stored
  // with its last answer, or a count of its messages when that answer has
  // none (stored before the size was kept).
  void show_context_tokens();
  // Reads the 100 messages before the oldest one shown, on a worker thread,
  // and puts them above it (the chat list reached its top).
  void load_older_messages();
  // Whether the open session has messages before the ones shown.
  bool has_older_messages() const { return has_older_; }
  bool loading_older_messages() const { return paging_; }

 private:
  bool on_ui_thread() const;
  // Runs `fn` on the UI thread: now when called there, else posted.
  void on_ui(std::function<void()> fn);
  // The session the controller considers current, with its generation.
  std::pair<std::optional<std::string>, std::uint64_t> current();
  // Makes `session_id` the window's current session (UI thread).
  void set_current(const std::optional<std::string>& session_id);
  // Shows a session's newest messages (UI thread); `tokens` is their count
  // when it is known already.
  void show_session(const std::string& session_id, const std::string& title,
                    std::vector<ordered_json> entries, std::int64_t conversation_count,
                    std::optional<std::int64_t> tokens = std::nullopt);
  // Reads the session's counters and applies them (posted to the UI thread).
  void update_statistics(const std::string& session_id);
  void apply_statistics(const std::string& session_id, std::int64_t conversation_count,
                        std::int64_t stored_tokens);
  void prepend_older(std::uint64_t view, std::vector<ordered_json> entries,
                     std::int64_t tokens_alone, std::int64_t tokens_added, bool more);
  void forget_view();

  QuorvanGUIImproved& app_;
  ChatState& state_;
  storage::SessionService sessions_;
  storage::ConversationService conversations_;

  // The current session as this controller knows it, readable on any thread;
  // `generation_` counts its changes, `published_` is the value last written
  // to the window (a different value there was set from outside).
  mutable std::mutex mutex_;
  // One session is created at a time, so that a second message of a new
  // chat finds the session the first one created.
  std::mutex ensure_mutex_;
  std::optional<std::string> session_;
  std::uint64_t generation_ = 0;
  std::optional<std::string> published_;
  std::optional<std::string> loading_;

  // The chat on screen (UI thread): which load it is, the oldest sequence
  // shown and whether older messages exist.
  std::uint64_t view_ = 0;
  std::optional<std::int64_t> oldest_sequence_;
  bool has_older_ = false;
  bool paging_ = false;
};

}  // namespace quorvan::gui
