/*
 * Sends the message field's text and runs one agent turn for each stored question on a worker
 * thread, handing every event back to the UI thread. send_current_message stores the question,
 * adds its bubble and its record, then calls process_message. process_message builds a shared
 * RunState, registers its cancel source as the current task and starts the worker. The worker
 * posts each event to apply_event and, last, posts finish_run. The RunState is shared by the
 * worker closure and the posted UI lambdas; run_ points at the latest run, and only that run's
 * finish_run clears the busy state. regenerate_last drops the last answer and feeds the already
 * stored question back through process_message.
 */
#include "gui/controllers/message_controller.hpp"

#include <QDateTime>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <chrono>
#include <optional>

#include "agent/quorvan_agent.hpp"
#include "agent/turn.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/controllers/conversation_controller.hpp"
#include "gui/controllers/conversation_records.hpp"
#include "gui/controllers/layout_builder.hpp"
#include "gui/controllers/message_renderer.hpp"
#include "gui/controllers/tool_result_view.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/ui_support.hpp"
#include "gui/widgets/welcome_card.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/token_counter.hpp"
#include "util/utf8.hpp"

namespace quorvan::gui {

// One request: what the worker and the UI thread share. Fields marked (UI)
// are touched on the UI thread only.
struct RunState {
  // Captured at start, so later events can be checked against whichever session is on screen (see
  // shown()).
  std::string session_id;
  std::string user_conv_id;
  // The same source is registered as the chat state's current task, so cancelling there reaches
  // the worker's token.
  std::shared_ptr<CancelSource> cancel;
  // finish_run measures the answer's duration from here.
  std::chrono::steady_clock::time_point started;
  std::unique_ptr<MessageRenderer> renderer;         // (UI)
  // Empty until RUN_STARTED creates it; events before that are not consumed.
  std::optional<agent::RunAccumulator> accumulator;  // (UI)
  // The highest step number seen, not the number of STEP_STARTED events: steps 1 then 3 leave 3.
  int step_count = 0;                                // (UI)
  bool failed = false;                               // (UI) RUN_ERROR seen
  bool stopped = false;                              // (UI) Stop pressed
  std::string assistant_id;                          // (UI) set once the answer is stored
  std::optional<agent::StoredRow> stored;            // (UI) the stored answer row
};

namespace {

// Local time with milliseconds, for message records; the bubbles use ISODate without milliseconds.
std::string now_iso() {
  return ss(QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
}

// Uses the steady clock, so a change of the wall clock does not distort the duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// {"delta":"hi"} gives "hi"; {"delta":5} gives the number printed by dump_spaced; a missing or
// null key gives the fallback.
std::string text_field(const agent::Event& event, const char* key, const std::string& fallback) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : dump_spaced(*it);
}

// A number is read directly; a string goes through std::stoi, so "3" gives 3 and "x" throws, is
// caught and gives 0; any other type gives 0.
int int_field(const agent::Event& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end()) return 0;
  if (it->is_number()) return it->get<int>();
  if (it->is_string()) {
    try {
      return std::stoi(it->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace

// Keeps a reference to the app's chat state, so the app must outlive this controller.
MessageController::MessageController(QuorvanGUIImproved& app) : app_(app), state_(app.state()) {}

bool MessageController::shown(const RunState& run) const {
  return state_.is_session(run.session_id);
}

// When the chat state reports no task cancelled, nothing changes. Setting stopped makes
// apply_event drop later events and finish_run treat the run as stopped, even if the worker ends
// without seeing the token.
void MessageController::stop_generation() {
  if (!state_.cancel_current_task()) return;
  if (run_) run_->stopped = true;
  app_._set_status(t("status.stopped"));
  get_logger()->info("[MSG] User stopped generation");
}

// Walks back from the end, skipping roles other than user and assistant. Only the last assistant
// message is tried. Its reply_to comes from the top level or else from meta_info, and the matching
// question is the nearest earlier user with that conversation_id, or simply the nearest user when
// there is no reply_to. Example: [user A, assistant B replying to A, system] gives (1, 0).
std::optional<std::pair<std::size_t, std::size_t>> MessageController::last_exchange() const {
  const auto& messages = state_.messages();
  // The i-- > 0 form counts down over unsigned indexes and runs no iterations on an empty list.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const std::string role = messages[i].value("role", std::string());
    // A question after the last answer has none yet: nothing to ask again.
    if (role == "user") return std::nullopt;
    if (role != "assistant") continue;
    std::string reply_to = messages[i].value("reply_to", std::string());
    if (reply_to.empty() && messages[i].contains("meta_info") &&
        messages[i]["meta_info"].is_object())
      reply_to = messages[i]["meta_info"].value("reply_to", std::string());
    for (std::size_t j = i; j-- > 0;) {
      if (messages[j].value("role", std::string()) != "user") continue;
      if (reply_to.empty() || messages[j].value("conversation_id", std::string()) == reply_to)
        return std::make_pair(i, j);
    }
    // The answer's question was not found: no earlier exchange is tried.
    return std::nullopt;
  }
  return std::nullopt;
}

// Repeats regenerate_last's early checks. It does not check for an empty question or question id,
// so it can be true when regenerate_last still returns false.
bool MessageController::can_regenerate() const {
  return !state_.is_processing() && state_.current_session_id().has_value() &&
         last_exchange().has_value();
}

bool MessageController::regenerate_last() {
  if (state_.is_processing()) {
    app_._set_status(t("status.wait_for_run"));
    return false;
  }
  const auto exchange = last_exchange();
  if (!exchange || !state_.current_session_id()) return false;
  const auto& messages = state_.messages();
  const std::string answer_id = messages[exchange->first].value("conversation_id", std::string());
  const std::string question = messages[exchange->second].value("content", std::string());
  const std::string question_id =
      messages[exchange->second].value("conversation_id", std::string());
  // Both are needed: the content is sent again, and the id becomes the new answer's reply_to.
  if (question.empty() || question_id.empty()) return false;
  // Busy before the stored answer is dropped; a failed drop clears the flag again and leaves the
  // chat as it was.
  state_.set_processing(true);
  try {
    app_.conversation_controller->drop_answer(answer_id);
  } catch (const std::exception& e) {
    get_logger()->error("[MSG] Could not remove the answer to ask again: {}", e.what());
    state_.set_processing(false);
    app_._show_error(t("status.send_message_failed", std::nullopt, {{"error", e.what()}}));
    return false;
  }
  // The screen loses the old answer's bubble too, matching the dropped record.
  if (app_.chat_list != nullptr) {
    const int row = app_.chat_list->last_answer_row();
    if (row >= 0) app_.chat_list->remove_row(app_.chat_list->row(row).id);
  }
  // The same question id is reused, so the new answer replies to the same stored question.
  process_message(question, question_id);
  return true;
}

void MessageController::send_current_message() {
  if (app_.message_input == nullptr) return;
  const std::string text = strip_whitespace(ss(app_.message_input->toPlainText()));
  if (text.empty()) return;
  if (state_.is_processing()) {
    // One run at a time: the text stays in the field, and the user is told.
    app_._set_status(t("status.wait_for_run"));
    app_._show_snackbar(t("status.wait_for_run"));
    return;
  }
  // Slash commands clear the field and are never stored.
  if (text.starts_with("/")) {
    app_.message_input->clear();
    app_._handle_command(text);
    return;
  }
  if (!model_usable(app_.config())) {
    // Nothing would answer: say what to set instead of waiting for a
    // connection that cannot succeed. The text stays in the field.
    app_.layout_builder->refresh_welcome();
    app_._add_system_message(t("welcome.not_sent"));
    if (app_.chat_list != nullptr) app_.chat_list->scroll_to_end();
    return;
  }
  // Busy from here on; a failed store clears it and leaves the text in the field.
  state_.set_processing(true);
  std::string user_conv_id;
  try {
    const ordered_json stored = app_.conversation_controller->create_user_conversation(text);
    // An empty string when the stored row has no "id".
    user_conv_id = stored.value("id", std::string());
  } catch (const std::exception& e) {
    get_logger()->error("[MSG] Could not store the message: {}", e.what());
    state_.set_processing(false);
    app_._show_error(t("status.send_message_failed", std::nullopt, {{"error", e.what()}}));
    return;
  }
  // Stored: only now does the field let go of the text.
  app_.message_input->clear();

  // The page width when a page exists; otherwise the bubble width helper gets nullopt.
  const std::optional<int> window_width =
      app_.page ? std::optional<int>(app_.page->width()) : std::nullopt;
  ChatRow user;
  user.text = text;
  user.is_user = true;
  user.max_width = user_bubble_width(window_width);
  user.timestamp = ss(QDateTime::currentDateTime().toString(Qt::ISODate));
  if (app_.chat_list != nullptr) app_.chat_list->add_row(user);
  // The conversation_id here is what the answer's reply_to will point at.
  state_.append_message({{"role", "user"},
                         {"content", text},
                         {"conversation_id", user_conv_id},
                         {"timestamp", now_iso()}});
  try {
    // The counter shows the context size; it changes when the run reports
    // the new one. Chats whose answers predate that size are counted.
    if (!context_tokens_of(state_.messages())) state_.recount_tokens();
  } catch (const std::exception& e) {
    // A failed count is only logged; the message is still sent.
    get_logger()->warn("[MSG] Token count failed: {}", e.what());
  }
  if (app_.chat_list != nullptr) app_.chat_list->scroll_to_end();
  // The first message of a chat also names the chat.
  if (state_.messages().size() == 1) app_._generate_conversation_title(text);
  process_message(text, user_conv_id);
}

void MessageController::process_message(const std::string& text, const std::string& user_conv_id) {
  // Set again because regenerate_last also reaches here; a missing agent or session clears it and
  // still emits run_ended so listeners update.
  state_.set_processing(true);
  app_._set_status(t("status.ai_thinking"));
  if (!app_._agent || !state_.current_session_id()) {
    get_logger()->error("[MSG] Processing error: Agent or session not initialized");
    state_.set_processing(false);
    Q_EMIT app_.run_ended();
    return;
  }
  auto run = std::make_shared<RunState>();
  run->session_id = *state_.current_session_id();
  run->user_conv_id = user_conv_id;
  run->cancel = std::make_shared<CancelSource>();
  // The renderer batches text at a 0.1 second interval.
  run->renderer = std::make_unique<MessageRenderer>(app_, 0.1);
  run->renderer->start(text);
  run->started = std::chrono::steady_clock::now();
  state_.set_current_task(run->cancel);
  // run_ now names this run; finish_run of any earlier run leaves the busy state alone.
  run_ = run;

  // Copied into locals because the worker closure captures by value; self and conversations are
  // raw pointers into the app.
  auto hub = app_.worker_hub();
  auto agent = app_._agent;
  ConversationController* conversations = app_.conversation_controller.get();
  MessageController* self = this;
  storage::DatabaseManager* db = app_.database();
  // Everything that touches widgets or the chat state's messages is posted back through hub->post.
  hub->start([hub, agent, conversations, run, text, self, db] {
    const CancelToken token = run->cancel->token();
    agent::TurnOptions options;
    options.db = db;
    // Called by the turn with the stored answer. Nothing happens once the hub is detached; the UI
    // part is posted.
    options.on_answer_stored = [&](const agent::StoredRow& answer) {
      if (!hub->attached()) return;
      conversations->answer_stored(answer);
      hub->post([self, run, answer] {
        // The id and row are kept on the run whatever session is shown; the message record is
        // appended only for the shown session.
        run->assistant_id = answer.id;
        run->stored = answer;
        if (!self->shown(*run)) return;
        // The session may have been loaded again since, answer included.
        for (const auto& entry : self->state_.messages())
          if (entry.value("conversation_id", std::string()) == answer.id) return;
        self->state_.append_message(
            {{"role", "assistant"},
             {"content", answer.content},
             {"conversation_id", answer.id},
             {"reply_to", run->user_conv_id},
             {"timestamp", now_iso()},
             {"steps", answer.meta.value("steps", 0)},
             {"duration_seconds", answer.meta.value("duration_seconds", 0.0)},
             {"meta_info", answer.meta}});
      });
    };
    // The turn streams through the agent's reply_stream with the session, text, event callback and
    // cancel token it is given.
    agent::Turn turn(
        [agent](const std::string& session_id, const std::string& message,
                const agent::EventCallback& on_event, const CancelToken& cancel) {
          agent->reply_stream(session_id, message, on_event, cancel);
        },
        std::move(options));
    // The question is already stored, so the turn gets a row carrying its id and session.
    agent::StoredRow user;
    user.id = run->user_conv_id;
    user.session_id = run->session_id;
    user.content = text;
    std::string error;
    bool cancelled = false;
    try {
      const agent::TurnResult result = turn.run_stored(
          user,
          [&](const agent::Event& record) {
            // Each event is copied into its own posted lambda.
            hub->post([self, run, record] { self->apply_event(run, record); });
          },
          token);
      cancelled = result.cancelled;
    } catch (const Cancelled&) {
      cancelled = true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (token.cancelled()) cancelled = true;
    // Posted last, once for each worker run, with the error text or the cancel flag.
    hub->post([self, run, error, cancelled] { self->finish_run(run, error, cancelled); });
  });
}

void MessageController::apply_event(const std::shared_ptr<RunState>& run,
                                    const agent::Event& event) {
  // After Stop or a RUN_ERROR every later event is ignored.
  if (run->stopped || run->failed) return;
  MessageRenderer& renderer = *run->renderer;
  const std::string type = event.value("type", std::string());
  // Feeds every event to an existing accumulator; RUN_STARTED itself is consumed by the new one
  // built below.
  if (run->accumulator) run->accumulator->consume(event);
  renderer.add_event(event);
  // Screen-wide state (status, tokens) follows only the run whose session is
  // on screen; the renderer's own row is gone after a switch.
  const bool on_screen = shown(*run);
  auto status = [&](const std::string& text) {
    if (on_screen) app_._set_status(text);
  };
  if (type == agent::AGUIEventType::RUN_STARTED) {
    agent::RunAccumulator accumulator;
    accumulator.run_id = text_field(event, "runId", "");
    // The thread id falls back to the run's session when the event carries none.
    accumulator.thread_id = text_field(event, "threadId", run->session_id);
    accumulator.consume(event);
    run->accumulator = std::move(accumulator);
    renderer.add_system_message(t("chat.thinking_started", "AI 开始思考..."), "system");
    status(t("status.ai_analyzing"));
  } else if (type == agent::AGUIEventType::STEP_STARTED) {
    // A string step such as "2" is read as 2.
    const int step = int_field(event, "step");
    run->step_count = std::max(run->step_count, step);
    renderer.on_step_started(step);
    status(t("status.thinking_step", std::nullopt, {{"step", std::to_string(step)}}));
  } else if (type == agent::AGUIEventType::TEXT_MESSAGE_START) {
    renderer.on_text_message_start();
  } else if (type == agent::AGUIEventType::TEXT_MESSAGE_CONTENT) {
    renderer.on_text_delta(text_field(event, "delta", ""));
    // A non-forced flush relayouts only when something is dirty and the interval has passed.
    renderer.flush();
  } else if (type == agent::AGUIEventType::TOOL_CALL_START) {
    // Falls back to the localized generic tool label.
    const std::string name = text_field(event, "toolName", t("status.tool"));
    renderer.on_tool_start(text_field(event, "toolCallId", ""), name,
                           event.contains("arguments") ? event["arguments"] : ordered_json(),
                           text_field(event, "mcpServer", ""));
    status(t("status.using_tool", std::nullopt, {{"tool_name", name}}));
  } else if (type == agent::AGUIEventType::TOOL_CALL_RESULT) {
    const std::string name = text_field(event, "toolName", t("status.tool"));
    // A missing or null result is passed on as an empty string.
    renderer.on_tool_result(text_field(event, "toolCallId", ""), name,
                            event.contains("result") && !event["result"].is_null()
                                ? event["result"]
                                : ordered_json(""));
    status(t("status.tool_completed", std::nullopt, {{"tool_name", name}}));
  } else if (type == agent::AGUIEventType::STEP_FINISHED) {
    renderer.on_step_finished(int_field(event, "step"), text_field(event, "status", "unknown"));
  } else if (type == agent::AGUIEventType::RUN_FINISHED) {
    // Reasons other than the two below add no system line.
    const std::string reason = text_field(event, "reason", "");
    if (reason == agent::AgentFinishReason::FINAL_ANSWER)
      renderer.add_system_message("✓ 回复生成完成", "success");
    else if (reason == agent::AgentFinishReason::MAX_ITERATIONS)
      renderer.add_system_message("⚠ 达到最大迭代次数", "warning");
    std::string final_text = text_field(event, "outputText", "");
    // The accumulator's text wins over the event's outputText when it is not empty.
    if (run->accumulator && !run->accumulator->final_text.empty())
      final_text = run->accumulator->final_text;
    renderer.finalize_text(final_text);
    status(t("status.completed"));
    // Only the shown session's token count changes, and only for a numeric value.
    if (on_screen && event.contains("contextTokens") && event["contextTokens"].is_number())
      state_.set_total_tokens(event["contextTokens"].get<long long>());
  } else if (type == agent::AGUIEventType::RUN_ERROR) {
    const std::string message = text_field(event, "message", t("status.unknown_error"));
    // Shown once, in the error box below; the status line names it briefly.
    status(t("status.error_with_message", std::nullopt,
             {{"message", utf8_truncate(message, 50) + "..."}}));
    get_logger()->error("[MSG] Processing error: {}", message);
    renderer.show_error(message);
    run->failed = true;
    // Returns before the final flush; show_error forces its own.
    return;
  }
  renderer.flush();
}

void MessageController::finish_run(const std::shared_ptr<RunState>& run, const std::string& error,
                                   bool cancelled) {
  MessageRenderer& renderer = *run->renderer;
  const std::optional<int> window_width =
      app_.page ? std::optional<int>(app_.page->width()) : std::nullopt;
  // The answer's row as a painted bubble, with what the run did.
  auto finished_row = [&](std::string text) {
    ChatRow answer;
    answer.text = std::move(text);
    answer.timestamp = ss(QDateTime::currentDateTime().toString(Qt::ISODate));
    answer.max_width = assistant_max_width(window_width.value_or(1200));
    answer.steps = run->step_count;
    answer.duration_seconds = seconds_since(run->started);
    if (run->stored) {
      auto activity = run->stored->meta.find("activity");
      if (activity != run->stored->meta.end() && activity->is_array()) answer.activity = *activity;
      answer.stopped = run->stored->meta.value("stopped", false);
    }
    return answer;
  };
  // Checked first, so a stopped run that also ended with an error is handled as stopped.
  if (cancelled || run->stopped) {
    get_logger()->info("[MSG] Stream cancelled");
    if (renderer.row_in_list()) {
      // What was said before the stop stays, marked as stopped, with the
      // steps so far (as the stored row has them).
      ChatRow answer = finished_row(run->stored ? run->stored->content
                                                : strip_whitespace(renderer.full_response));
      // An answer stored just before the stop is a finished one.
      answer.stopped = !run->stored || answer.stopped;
      app_.chat_list->replace_row(*renderer.row_id(), std::move(answer));
      app_.chat_list->follow_bottom();
    }
  } else if (!error.empty()) {
    get_logger()->error("[MSG] Processing error: {}", error);
    renderer.show_error(error);
  } else if (!run->failed) {
    renderer.finalize_message_bubble();
    renderer.flush(true);
    // An empty answer keeps its live row as it is.
    if (!renderer.full_response.empty() && renderer.row_in_list()) {
      app_.chat_list->replace_row(*renderer.row_id(), finished_row(renderer.full_response));
      app_.chat_list->follow_bottom();
    } else if (!renderer.full_response.empty()) {
      get_logger()->warn("[MSG] The answer row is no longer in the chat list; kept as it is");
    }
    get_logger()->info("[MSG] Stored assistant message {}", run->assistant_id);
  }
  // Only the run that is still the latest clears the current task and the busy flag.
  if (run_ == run) {
    run_.reset();
    state_.set_current_task(nullptr);
    state_.set_processing(false);
  }
  // Emitted for every finished run, current or not.
  Q_EMIT app_.run_ended();
}

}  // namespace quorvan::gui
