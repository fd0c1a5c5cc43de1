/*
 * Ties chat sessions from the session manager to the window's state: the current session id, the
 * message list and the chat rows. Loading reads a session's stored messages on the calling thread
 * and builds both the message entries and the list rows. It then posts one task that swaps both
 * into the window together. A new chat only clears state, so the next send creates the session.
 */
#include "gui/modules/conversation_controller.hpp"

#include <QMetaObject>

#include "gui/app/quorvan_gui.hpp"
#include "gui/widgets/chat_list.hpp"
#include "storage/conversation_manager.hpp"
#include "storage/session_manager.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

std::optional<std::string> ConversationController::ensure_session() {
  // Read on the UI thread before a run starts; created by the run's worker.
  if (app_.current_session_id) return app_.current_session_id;
  // Without a session manager there is no session, and callers get nothing rather than an empty
  // id.
  if (!app_._session_manager) return std::nullopt;
  const ordered_json created = app_._session_manager->create_session();
  // A reply without "id" yields an empty string, not nothing.
  return created.value("id", std::string());
}

void ConversationController::on_new_chat() {
  // Dropping the id makes the next message start a new session instead of adding to the old one.
  app_.current_session_id.reset();
  app_.messages.clear();
  app_.total_tokens = 0;
  app_._on_clear_chat();
  app_._update_toolbar_title();
  app_._update_token_display();
}

void ConversationController::on_select_session(const std::string& session_id) {
  if (!app_._session_manager) return;
  auto session = app_._session_manager->get_session(session_id);
  if (!session) return;
  load_session(session_id, session->value("title", std::string()));
}

void ConversationController::on_delete_session(const std::string& session_id) {
  get_logger()->info("[gui] delete session {} requested", session_id);
}

void ConversationController::on_rename_session(const std::string& session_id) {
  get_logger()->info("[gui] rename session {} requested", session_id);
}

void ConversationController::on_delete_conversation(const std::string& conversation_id) {
  get_logger()->info("[gui] delete message {} requested", conversation_id);
}

void ConversationController::load_more_sessions() {}

void ConversationController::generate_conversation_title(const std::string&) {}

bool ConversationController::load_most_recent_session() {
  if (!app_._session_manager) return false;
  const auto sessions = app_._session_manager->list_sessions(1);
  if (sessions.empty()) return false;
  return load_session(sessions.front().value("id", std::string()),
                      sessions.front().value("title", std::string()));
}

bool ConversationController::load_session(const std::string& session_id, const std::string& title) {
  storage::ConversationManager conversations(app_.database());
  std::vector<MessageEntry> entries;
  std::vector<ChatRow> rows;
  for (const auto& row : conversations.list_session_conversations(session_id)) {
    MessageEntry entry = ordered_json::object();
    entry["role"] = row.role;
    entry["content"] = row.content.value_or("");
    entry["conversation_id"] = row.id;
    // A blank creation time is stored as JSON null rather than "".
    entry["timestamp"] =
        row.created_at.empty() ? ordered_json(nullptr) : ordered_json(row.created_at);
    entry["session_id"] = row.session_id;
    entry["sequence"] = row.sequence;
    entry["tokens"] = row.tokens;
    ChatRow chat;
    chat.text = row.content.value_or("");
    chat.is_user = row.role == "user";
    // Puts "T" at index 10, so "YYYY-MM-DD hh:mm:ss" becomes "YYYY-MM-DDThh:mm:ss"; times under 16
    // characters show no timestamp.
    chat.timestamp = row.created_at.size() >= 16
                         ? row.created_at.substr(0, 10) + "T" + row.created_at.substr(11)
                         : std::string();
    rows.push_back(std::move(chat));
    entries.push_back(std::move(entry));
  }
  // Entries and rows are moved into the task, so the window's fields are written only there; the
  // result is true even for a session with no messages.
  app_.workers().post([app = &app_, session_id, title, entries = std::move(entries),
                       rows = std::move(rows)]() mutable {
    app->current_session_id = session_id;
    app->messages = std::move(entries);
    if (app->chat_list != nullptr) {
      app->chat_list->clear_rows();
      app->chat_list->add_rows(std::move(rows));
    }
    // The token count is recomputed from the loaded messages before the display is refreshed.
    app->recount_tokens();
    app->_update_toolbar_title(title);
    app->_update_token_display();
  });
  return true;
}

}  // namespace quorvan::gui
