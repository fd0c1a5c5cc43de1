/*
 * Runs one chat turn: the user's text is shown and recorded at once. A worker started through the
 * window's worker hub then creates the session if needed, stores the user message and streams the
 * agent's reply. Each change the worker makes to window state goes through hub->post, as copies
 * captured in the posted task. The last posted task writes the answer, adds it to the message
 * list, clears the busy state and emits run_ended; stop_generation cancels the token the run was
 * started with.
 */
#include "gui/modules/message_controller.hpp"

#include <QDateTime>
#include <QPlainTextEdit>
#include <QToolButton>
#include <chrono>

#include "agent/events.hpp"
#include "agent/quorvan_agent.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/spinner.hpp"
#include "gui/widgets/ui_support.hpp"
#include "storage/conversation_manager.hpp"
#include "storage/session_manager.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace quorvan::gui {

namespace {
// Local time in Qt's ISO form, used as the timestamp of bubbles and message entries.
std::string now_iso() {
  return ss(QDateTime::currentDateTime().toString(Qt::ISODate));
}
}  // namespace

// The send and stop buttons are toggled oppositely, so only one of them is visible at a time.
void MessageController::set_busy(bool busy) {
  app_.is_processing = busy;
  if (app_.send_button != nullptr) app_.send_button->setVisible(!busy);
  if (app_.stop_button != nullptr) app_.stop_button->setVisible(busy);
  if (app_.loading_indicator != nullptr) app_.loading_indicator->setVisible(busy);
}

void MessageController::stop_generation() {
  if (app_._current_task) app_._current_task->cancel();
}

void MessageController::send_current_message() {
  if (app_.message_input == nullptr) return;
  const std::string text = trim_ascii(ss(app_.message_input->toPlainText()));
  if (text.empty()) return;
  // Commands are handled before the busy check, so they still work while a run is going.
  if (text.starts_with("/")) {
    app_.message_input->clear();
    app_._handle_command(text);
    return;
  }
  if (app_.is_processing) return;
  // The typed text stays in the field when there is no agent.
  if (!app_._agent) {
    app_._show_error(t("error.init_failed", std::nullopt, {{"error", "agent not ready"}}));
    return;
  }
  app_.message_input->clear();
  ChatRow user;
  user.text = text;
  user.is_user = true;
  user.timestamp = now_iso();
  app_.chat_list->add_row(user);
  // conversation_id stays empty until the worker stores the message and posts its id back.
  MessageEntry entry = {
      {"role", "user"}, {"content", text}, {"conversation_id", ""}, {"timestamp", user.timestamp}};
  app_.messages.push_back(entry);
  app_.recount_tokens();
  app_._update_token_display();
  set_busy(true);
  app_._set_status(t("status.ai_thinking"));

  auto cancel = std::make_shared<CancelSource>();
  app_._current_task = cancel;
  ChatRow answer;
  answer.timestamp = now_iso();
  // The answer row is added empty now; its id lets later posted tasks replace that row's text.
  const std::uint64_t answer_row = app_.chat_list->add_row(answer);
  auto agent = app_._agent;
  auto sessions = app_._session_manager;
  // Snapshot taken here, so the worker never reads the window's current session field.
  const std::optional<std::string> known_session = app_.current_session_id;
  auto hub = app_.worker_hub();
  QuorvanGUIImproved* app = &app_;
  storage::DatabaseManager* db = app_.database();
  // The worker gets copies or shared pointers of everything it needs and touches the window only
  // inside posted tasks.
  hub->start([hub, app, agent, sessions, known_session, text, cancel, answer_row, db] {
    const auto started = std::chrono::steady_clock::now();
    std::string streamed, final_text, error;
    int steps = 0;
    bool stopped = false;
    try {
      std::string session_id = known_session.value_or("");
      if (session_id.empty()) {
        session_id = sessions->create_session().value("id", std::string());
        hub->post([app, session_id] { app->current_session_id = session_id; });
      }
      storage::ConversationManager conversations(db);
      const auto stored = conversations.create_conversation(session_id, "user", "", text);
      hub->post([app, id = stored.id] {
        // Fills the newest user entry that has no id yet, which is the one pushed above.
        for (auto it = app->messages.rbegin(); it != app->messages.rend(); ++it) {
          if ((*it)["role"] == "user" && (*it)["conversation_id"] == "") {
            (*it)["conversation_id"] = id;
            break;
          }
        }
      });
      agent->reply_stream(
          session_id, text,
          [&](const agent::Event& record) {
            const std::string type = record.value("type", std::string());
            if (type == agent::AGUIEventType::TEXT_MESSAGE_CONTENT) {
              streamed += record.value("delta", std::string());
              // Each delta posts the whole text so far: deltas "He" then "llo" show "He", then
              // "Hello".
              hub->post([app, answer_row, shown = streamed] {
                if (app->chat_list != nullptr) app->chat_list->set_row_text(answer_row, shown);
              });
            } else if (type == agent::AGUIEventType::STEP_FINISHED) {
              ++steps;
            } else if (type == agent::AGUIEventType::RUN_FINISHED) {
              // outputText falls back to the streamed text; the assistant message is stored only
              // when the run finishes.
              final_text = record.value("outputText", streamed);
              conversations.create_conversation(session_id, "assistant", "", final_text);
            } else if (type == agent::AGUIEventType::RUN_ERROR) {
              error = record.value("message", std::string("error"));
            }
          },
          cancel->token());
    } catch (const Cancelled&) {
      // Cancelled marks the run as stopped; any other exception becomes the error text.
      stopped = true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A run that returned normally after a cancel also counts as stopped.
    if (cancel->cancelled()) stopped = true;
    hub->post([app, answer_row, final_text, streamed, error, stopped, steps, seconds] {
      std::string shown = !final_text.empty() ? final_text : streamed;
      if (!error.empty()) {
        // An error replaces whatever text arrived.
        shown = t("status.error_with_message", std::nullopt, {{"message", error}});
      }
      if (app->chat_list != nullptr) {
        // With nothing to show, a stopped run gets an ellipsis and any other run a blank row.
        if (shown.empty())
          app->chat_list->set_row_text(answer_row, stopped ? "…" : "");
        else
          app->chat_list->set_row_text(answer_row, shown);
      }
      // Errors and empty replies are shown but not added to the message list.
      if (error.empty() && !shown.empty()) {
        MessageEntry answer = {{"role", "assistant"},   {"content", shown},
                               {"conversation_id", ""}, {"timestamp", now_iso()},
                               {"steps", steps},        {"duration_seconds", seconds}};
        app->messages.push_back(answer);
      }
      app->message_controller->set_busy(false);
      app->_current_task.reset();
      app->recount_tokens();
      app->_update_token_display();
      // A stopped run leaves the status unchanged; an error sets the ready status instead of
      // completed.
      if (!stopped) app->_set_status(t(error.empty() ? "status.completed" : "input.status_ready"));
      Q_EMIT app->run_ended();
    });
  });
}

}  // namespace quorvan::gui
