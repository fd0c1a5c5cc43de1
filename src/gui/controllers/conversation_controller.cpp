/*
 * Keeps the window's chat state, the session sidebar and the stored sessions and messages in step.
 * It creates a session when the first message is stored, opens, pages and deletes sessions and
 * messages, and produces titles. Some entry points are called from worker threads, so the current
 * session id is mirrored in session_ and generation_ under mutex_; work on state_ and widgets is
 * sent to the UI thread through on_ui or the hub's post. generation_ rises with each switch of
 * chat, which lets a late worker result see whether its chat is still current; view_ does the same
 * for paging older messages.
 */
#include "gui/controllers/conversation_controller.hpp"

#include <QDateTime>
#include <QMainWindow>
#include <QThread>
#include <algorithm>
#include <stdexcept>

#include "agent/session_titles.hpp"
#include "agent/turn.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/controllers/conversation_records.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/session_dialogs.hpp"
#include "gui/widgets/session_sidebar.hpp"
#include "gui/widgets/ui_support.hpp"
#include "llm/llm_client.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/token_counter.hpp"

namespace quorvan::gui {

namespace {

// A missing key or a non-string value gives "", so every entry still yields a role and content
// pair.
std::string text_or_empty(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the title is set; the other fields keep their default-constructed values.
storage::SessionUpdate title_change(const std::string& title) {
  storage::SessionUpdate changes;
  changes.title = title;
  return changes;
}

int window_width(const QuorvanGUIImproved& app) {
  // Zero while no page widget exists.
  return app.page ? app.page->width() : 0;
}

// Cuts each entry down to role and content, the form passed to count_tokens_messages below.
ordered_json chat_messages_of(const std::vector<MessageEntry>& entries) {
  ordered_json list = ordered_json::array();
  for (const auto& entry : entries) {
    list.push_back(
        {{"role", text_or_empty(entry, "role")}, {"content", text_or_empty(entry, "content")}});
  }
  return list;
}

}  // namespace

ConversationController::ConversationController(QuorvanGUIImproved& app)
    : app_(app), state_(app.state()), sessions_(app.database()), conversations_(app.database()) {}

// --- threads and the current session ------------------------------------------

bool ConversationController::on_ui_thread() const {
  // The UI thread is the thread the window object belongs to.
  return QThread::currentThread() == app_.thread();
}

void ConversationController::on_ui(std::function<void()> fn) {
  if (on_ui_thread()) {
    fn();
  } else {
    // From a worker, fn is queued through workers().post; on the UI thread it runs at once, before
    // on_ui returns.
    app_.workers().post(std::move(fn));
  }
}

std::pair<std::optional<std::string>, std::uint64_t> ConversationController::current() {
  std::lock_guard lock(mutex_);
  // Only the UI thread adopts an id that was changed directly in state_, and the adoption starts a
  // new generation.
  if (on_ui_thread() && state_.current_session_id() != published_) {
    // Set from outside this controller: take it over.
    published_ = state_.current_session_id();
    session_ = state_.current_session_id();
    ++generation_;
  }
  return {session_, generation_};
}

void ConversationController::set_current(const std::optional<std::string>& session_id) {
  // The state is written before the lock is taken; the mirrored id and the new generation follow
  // under mutex_.
  state_.set_current_session_id(session_id);
  std::lock_guard lock(mutex_);
  published_ = session_id;
  session_ = session_id;
  // The bump keeps a session still being created for the previous chat from being adopted by
  // ensure_session.
  ++generation_;
}

// --- storing messages -----------------------------------------------------------

std::optional<std::string> ConversationController::ensure_session() {
  auto log = get_logger();
  // ensure_mutex_ lets only one caller create at a time, so a second caller finds the id the first
  // one adopted and does not create a second session.
  std::lock_guard serial(ensure_mutex_);
  const auto [known, generation] = current();
  try {
    // A known id whose stored row no longer exists leads to a new session.
    if (known && sessions_.exists(*known)) return known;
    const std::string model = app_._get_current_model();
    storage::SessionCreate fresh;
    fresh.title = t("sidebar.new_session");
    fresh.meta_info = {{"model", model}};
    const storage::SessionRead record = sessions_.create(fresh);
    const std::string id = record.id;
    std::uint64_t adopted = 0;
    {
      std::lock_guard lock(mutex_);
      // Only a chat the user has not left meanwhile takes the new session.
      if (generation_ == generation) {
        session_ = id;
        // adopted holds the generation after adoption; 0 means the session was not adopted.
        adopted = ++generation_;
      }
    }
    // The sidebar row is always added; the switch of chat happens only if no other switch has come
    // after the adoption.
    on_ui([this, record, adopted] {
      if (app_.sidebar != nullptr) app_.sidebar->add_session(record);
      bool current = false;
      {
        std::lock_guard lock(mutex_);
        current = adopted != 0 && generation_ == adopted;
        if (current) published_ = record.id;
      }
      if (!current) return;
      state_.set_current_session_id(record.id);
      if (app_.sidebar != nullptr) app_.sidebar->set_active(record.id);
    });
    log->info("[SESSION] Created session {}", id);
    return id;
  } catch (const std::exception& e) {
    log->error("[SESSION] Could not create a session: {}", e.what());
    // Rethrown after logging, so create_user_conversation fails with the same exception.
    throw;
  }
}

ordered_json ConversationController::create_user_conversation(const std::string& content) {
  const std::optional<std::string> session_id = ensure_session();
  // A session id that is empty is rejected as well as a missing one.
  if (!session_id || session_id->empty()) throw std::runtime_error("No active session");
  agent::TurnOptions options;
  options.db = app_.database();
  // The Turn is built with a null first argument and is used here only to store the user row
  // through the database given in options.
  const agent::StoredRow stored =
      agent::Turn(nullptr, options).store_user_row(*session_id, content);
  update_statistics(*session_id);
  return {{"id", stored.id},
          {"role", "user"},
          {"content", content},
          {"tokens", stored.tokens},
          {"session_id", *session_id}};
}

// The answer row is already stored; only the statistics are refreshed.
void ConversationController::answer_stored(const agent::StoredRow& answer) {
  update_statistics(answer.session_id);
}

// --- statistics -----------------------------------------------------------------

void ConversationController::update_statistics(const std::string& session_id) {
  std::optional<storage::SessionRead> session;
  try {
    session = sessions_.get(session_id);
  } catch (const std::exception& e) {
    // A failed read only logs, and the refresh is skipped.
    get_logger()->warn("[SESSION] Could not read session {}: {}", session_id, e.what());
    return;
  }
  if (!session) return;
  const std::int64_t count = session->conversation_count;
  // Both values are read on the calling thread and copied into the queued call.
  const std::int64_t stored = session->total_tokens;
  // Queued even on the UI thread, so that the message the caller is about
  // to add to the chat is counted too.
  app_.workers().post(
      [this, session_id, count, stored] { apply_statistics(session_id, count, stored); });
}

void ConversationController::apply_statistics(const std::string& session_id,
                                              std::int64_t conversation_count,
                                              std::int64_t stored_tokens) {
  std::int64_t tokens = stored_tokens;
  // For the open session the sidebar shows the chat's own count, either a stored context size or a
  // recount, in place of the stored total.
  if (state_.is_session(session_id)) {
    show_context_tokens();
    tokens = state_.total_tokens();
  }
  if (app_.sidebar != nullptr) {
    app_.sidebar->update_session_stats(session_id, conversation_count, tokens);
  }
}

// --- opening sessions -----------------------------------------------------------

void ConversationController::forget_view() {
  // The bump makes any older-message result still in flight for the previous view be dropped by
  // prepend_older.
  ++view_;
  paging_ = false;
  has_older_ = false;
  oldest_sequence_.reset();
}

void ConversationController::show_session(const std::string& session_id, const std::string& title,
                                          std::vector<MessageEntry> entries,
                                          std::int64_t conversation_count,
                                          std::optional<std::int64_t> tokens) {
  set_current(session_id);
  forget_view();
  if (!entries.empty()) {
    // The first entry's sequence becomes the cursor used to fetch the next older page.
    auto sequence = entries.front().find("sequence");
    if (sequence != entries.front().end() && sequence->is_number())
      oldest_sequence_ = sequence->get<std::int64_t>();
  }
  // A full page of MESSAGE_PAGE entries suggests that more older rows exist; a shorter one means
  // the start was reached.
  has_older_ = static_cast<int>(entries.size()) >= MESSAGE_PAGE && oldest_sequence_.has_value();
  // Rows are built before the entries are moved into the state.
  std::vector<ChatRow> rows = chat_rows_from(entries, assistant_max_width(window_width(app_)));
  state_.set_messages(std::move(entries));
  if (app_.chat_list != nullptr) {
    app_.chat_list->clear_rows();
    app_.chat_list->add_rows(std::move(rows));
  }
  if (app_.sidebar != nullptr) app_.sidebar->set_active(session_id);
  app_._update_toolbar_title(title);
  // A context size stored in the messages wins over the tokens passed in; with neither,
  // apply_statistics recounts, because this session has just become current.
  if (const auto context = context_tokens_of(state_.messages())) tokens = *context;
  if (tokens) {
    state_.set_total_tokens(*tokens);
    if (app_.sidebar != nullptr)
      app_.sidebar->update_session_stats(session_id, conversation_count, *tokens);
  } else {
    apply_statistics(session_id, conversation_count, 0);
  }
}

void ConversationController::on_new_chat() {
  if (app_.chat_list != nullptr) app_.chat_list->clear_rows();
  state_.clear_messages();
  state_.set_total_tokens(0);
  // Clearing the current id also bumps the generation, so a session still being created for the
  // old chat is not adopted.
  set_current(std::nullopt);
  forget_view();
  if (app_.sidebar != nullptr) app_.sidebar->set_active(std::nullopt);
  app_._update_toolbar_title(t("sidebar.new_session"));
  app_._set_status(t("status.new_session"));
}

void ConversationController::on_select_session(const std::string& session_id) {
  auto log = get_logger();
  {
    std::lock_guard lock(mutex_);
    // A second selection of a session that is still loading is ignored; loading_ is read under
    // mutex_ because load_most_recent_session sets it from other threads.
    if (loading_ == session_id) {
      log->info("[SESSION] Session {} is already being loaded", session_id);
      return;
    }
  }
  if (state_.is_session(session_id)) {
    log->info("[SESSION] Session {} is already open", session_id);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    loading_ = session_id;
  }
  try {
    const std::optional<storage::SessionRead> session = sessions_.get(session_id);
    if (!session) {
      // Gone (deleted elsewhere): drop its row and keep the highlight on the
      // chat that is open.
      if (app_.sidebar != nullptr) {
        app_.sidebar->remove_session(session_id);
        // The highlight goes back to the chat that stays open.
        app_.sidebar->set_active(state_.current_session_id());
      }
      app_._show_error(t("error.session_not_exist", std::nullopt, {{"id", session_id}}));
    } else {
      const std::string title = session->title;
      std::vector<MessageEntry> entries =
          message_entries_from(conversations_.list_last_by_session(session_id, MESSAGE_PAGE));
      const std::size_t count = entries.size();
      show_session(session_id, title, std::move(entries), session->conversation_count);
      app_._set_status(t("status.session_loaded", std::nullopt,
                         {{"title", title}, {"count", std::to_string(count)}}));
      log->info("[SESSION] Loaded session {} ({} messages)", session_id, count);
    }
  } catch (const std::exception& e) {
    log->error("[SESSION] Loading session {} failed: {}", session_id, e.what());
    if (app_.sidebar != nullptr) app_.sidebar->set_active(state_.current_session_id());
    app_._show_error(t("status.load_sessions_failed", std::nullopt, {{"error", e.what()}}));
  }
  std::lock_guard lock(mutex_);
  // Cleared only if it still names this session, since another load may have replaced it in the
  // meantime.
  if (loading_ == session_id) loading_.reset();
}

bool ConversationController::load_most_recent_session(int page_size) {
  auto log = get_logger();
  try {
    const std::vector<storage::SessionRead> listed = sessions_.list_recent(SESSION_LIMIT);
    if (listed.empty()) {
      log->info("[INIT] No existing sessions found");
      // The token counter's tables are read in the background now, so that
      // the first count on the window's thread does not wait for them.
      app_.workers().start([] { estimate_tokens("warm up"); });
      return false;
    }
    // Everything before on_ui may run off the UI thread; all widget work happens inside the
    // callback.
    const int total = static_cast<int>(listed.size());
    // page_size is clamped to the range 0 to total: a page of 20 with 35 sessions listed shows 20,
    // and with 8 listed it shows 8.
    const int shown = std::min(std::max(page_size, 0), total);
    std::vector<storage::SessionRead> records(listed.begin(), listed.begin() + shown);
    // The first listed session, the newest, is the one opened.
    const storage::SessionRead& first = listed.front();
    const std::string session_id = first.id;
    const std::string title = first.title;
    {
      std::lock_guard lock(mutex_);
      // Set so that clicking this session before it is shown is ignored; the UI callback clears
      // it.
      loading_ = session_id;
    }
    std::vector<MessageEntry> entries =
        message_entries_from(conversations_.list_last_by_session(session_id, MESSAGE_PAGE));
    const std::int64_t count = first.conversation_count;
    // Counted here, off the window's thread (the first count also reads the
    // token counter's tables).
    const auto tokens = static_cast<std::int64_t>(count_tokens_messages(chat_messages_of(entries)));
    on_ui([this, records = std::move(records), session_id, title, entries = std::move(entries),
           count, tokens, total, shown]() mutable {
      if (app_.sidebar != nullptr) {
        app_.sidebar->total_sessions = total;
        app_.sidebar->loaded_sessions = shown;
        // Each goes to the front: the last added, the most recent, leads.
        for (auto it = records.rbegin(); it != records.rend(); ++it) app_.sidebar->add_session(*it);
      }
      // The precounted tokens apply only when the messages carry no stored context size.
      show_session(session_id, title, std::move(entries), count, tokens);
      if (total > shown) {
        app_._set_status(t("status.sessions_partial", std::nullopt,
                           {{"loaded", std::to_string(shown)}, {"total", std::to_string(total)}}));
      } else {
        app_._set_status(
            t("status.sessions_loaded", std::nullopt, {{"loaded", std::to_string(shown)}}));
      }
      std::lock_guard lock(mutex_);
      if (loading_ == session_id) loading_.reset();
    });
    log->info("[INIT] Loaded the most recent session {} ({} of {} sessions listed)", session_id,
              shown, total);
    return true;
  } catch (const std::exception& e) {
    log->error("[INIT] Loading the most recent session failed: {}", e.what());
    std::lock_guard lock(mutex_);
    // Cleared unconditionally on failure.
    loading_.reset();
    return false;
  }
}

void ConversationController::load_more_sessions(int page_size) {
  try {
    // The full list is read again, so sessions created since start-up are included; the page takes
    // the first page_size of them not yet in the sidebar.
    std::vector<storage::SessionRead> fresh = sessions_.list_recent(SESSION_LIMIT);
    on_ui([this, fresh = std::move(fresh), page_size] {
      SessionSidebar* sidebar = app_.sidebar;
      if (sidebar == nullptr) return;
      // The next sessions not listed yet, in order of their last update.
      std::vector<const storage::SessionRead*> page;
      for (const auto& session : fresh) {
        // A page_size of zero or less yields an empty page and the no-more message.
        if (static_cast<int>(page.size()) >= page_size) break;
        if (!sidebar->contains(session.id)) page.push_back(&session);
      }
      if (page.empty()) {
        app_._show_snackbar(t("status.no_more_sessions"));
        return;
      }
      for (auto it = page.rbegin(); it != page.rend(); ++it) sidebar->add_session(**it);
      const auto total = static_cast<int>(fresh.size());
      // The loaded count is taken from the sidebar itself: 50 listed with 30 shown and a page of
      // 10 gives 40 loaded, a partial status.
      const auto listed = static_cast<int>(std::count_if(
          fresh.begin(), fresh.end(), [&](const auto& s) { return sidebar->contains(s.id); }));
      sidebar->total_sessions = total;
      sidebar->loaded_sessions = listed;
      if (listed < total) {
        app_._set_status(t("status.sessions_partial", std::nullopt,
                           {{"loaded", std::to_string(listed)}, {"total", std::to_string(total)}}));
      } else {
        app_._set_status(t("status.all_loaded", std::nullopt, {{"total", std::to_string(total)}}));
      }
    });
  } catch (const std::exception& e) {
    get_logger()->error("[SESSION] Loading more sessions failed: {}", e.what());
    const std::string error = e.what();
    on_ui([this, error] {
      app_._show_snackbar(t("status.load_sessions_failed", std::nullopt, {{"error", error}}));
    });
  }
}

// --- older messages -------------------------------------------------------------

void ConversationController::load_older_messages() {
  // Does nothing while a page is loading, once the start is reached, without a cursor, or when no
  // session is open.
  if (paging_ || !has_older_ || !oldest_sequence_ || !state_.current_session_id()) return;
  paging_ = true;
  // The view snapshot lets a result that arrives after a change of chat be dropped.
  const std::uint64_t view = view_;
  const std::string session_id = *state_.current_session_id();
  const std::int64_t before = *oldest_sequence_;
  storage::DatabaseManager* db = app_.database();
  auto hub = app_.worker_hub();
  // The worker holds raw pointers to the window and the database and reaches the controller
  // through the window when it posts.
  QuorvanGUIImproved* app = &app_;
  hub->start([hub, app, db, view, session_id, before] {
    try {
      storage::ConversationService rows(db);
      std::vector<MessageEntry> entries =
          message_entries_from(rows.list_before(session_id, before, MESSAGE_PAGE));
      const bool more = static_cast<int>(entries.size()) >= MESSAGE_PAGE;
      // The block's tokens alone, and what it adds to a non-empty list (the
      // list's own overhead counted once).
      ordered_json block = chat_messages_of(entries);
      // If the block alone counts A, the probe alone P, and both together T, then added is T minus
      // P: what the block costs inside a list that already has messages.
      const ordered_json probe = ordered_json::array({{{"role", "user"}, {"content", "."}}});
      const auto alone = static_cast<std::int64_t>(count_tokens_messages(block));
      ordered_json with_probe = block;
      with_probe.push_back(probe[0]);
      const auto added = static_cast<std::int64_t>(count_tokens_messages(with_probe)) -
                         static_cast<std::int64_t>(count_tokens_messages(probe));
      hub->post([app, view, entries = std::move(entries), alone, added, more]() mutable {
        app->conversation_controller->prepend_older(view, std::move(entries), alone, added, more);
      });
    } catch (const std::exception& e) {
      get_logger()->error("[SESSION] Reading older messages failed: {}", e.what());
      // A failure is reported as an empty page with more set to true, so has_older_ stays set and
      // a later request retries.
      hub->post([app, view] { app->conversation_controller->prepend_older(view, {}, 0, 0, true); });
    }
  });
}

void ConversationController::prepend_older(std::uint64_t view, std::vector<MessageEntry> entries,
                                           std::int64_t tokens_alone, std::int64_t tokens_added,
                                           bool more) {
  if (view != view_) return;  // another chat is on screen now
  // When the view has changed, forget_view has already reset paging_.
  paging_ = false;
  if (entries.empty()) {
    // Nothing older; after a failed read `more` stays true for another try.
    has_older_ = more;
    return;
  }
  has_older_ = more;
  auto sequence = entries.front().find("sequence");
  if (sequence != entries.front().end() && sequence->is_number())
    oldest_sequence_ = sequence->get<std::int64_t>();
  std::vector<ChatRow> rows = chat_rows_from(entries, assistant_max_width(window_width(app_)));
  // Older messages change the count only where no context size is stored.
  if (!context_tokens_of(state_.messages()))
    state_.set_total_tokens(state_.messages().empty() ? tokens_alone
                                                      : state_.total_tokens() + tokens_added);
  state_.prepend_messages(std::move(entries));
  if (app_.chat_list != nullptr) app_.chat_list->prepend_rows(std::move(rows));
}

// --- titles ---------------------------------------------------------------------

void ConversationController::generate_conversation_title(const std::string& content) {
  generate_conversation_title(content, std::nullopt);
}

void ConversationController::generate_conversation_title(
    const std::string& content, const std::optional<std::string>& session_id) {
  if (content.empty()) return;
  // The target is fixed now, on the calling thread; with no session the title is still generated
  // but not stored.
  const std::optional<std::string> target = session_id ? session_id : current().first;
  auto hub = app_.worker_hub();
  QuorvanGUIImproved* app = &app_;
  config::ConfigManager* config = &app_.config();
  storage::DatabaseManager* db = app_.database();
  // Shows a stored title; runs on the UI thread.
  auto show = [app](const std::string& id, const std::string& title,
                    const std::optional<storage::SessionRead>& session) {
    if (session && app->sidebar != nullptr) app->sidebar->update_session(*session);
    if (app->state().is_session(id)) app->_update_toolbar_title(title);
  };
  const bool ask_model = app_.options().titles_from_model;
  // The job holds no this, only pointers and copies; the sidebar and toolbar are updated in a call
  // posted to the UI thread.
  auto job = [hub, config, db, target, content, show, ask_model] {
    const std::string title = agent::generate_session_title(content, config, ask_model);
    if (!target) return;
    try {
      std::optional<storage::SessionRead> stored = agent::store_session_title(db, *target, title);
      if (!stored) return;
      hub->post([show, id = *target, title, stored] { show(id, title, stored); });
      get_logger()->info("[TITLE] Generated session title: {}", title);
    } catch (const std::exception& e) {
      get_logger()->warn("[TITLE] Could not store the session title: {}", e.what());
    }
  };
  // From the UI thread the job runs on a worker; otherwise it runs inline and blocks the calling
  // thread while the title is generated.
  if (on_ui_thread()) {
    hub->start(std::move(job));
  } else {
    job();
  }
}

// --- dialogs --------------------------------------------------------------------

void ConversationController::on_delete_session(const std::string& session_id) {
  open_confirm_dialog(app_.page, t("dialog.delete_session_title"),
                      t("dialog.delete_session_confirm"), [this, session_id] {
                        try {
                          // When nothing is removed, the sidebar and the open chat stay as they
                          // are.
                          if (!sessions_.remove(session_id)) {
                            app_._show_snackbar(t("status.session_delete_failed"));
                            return;
                          }
                          if (app_.sidebar != nullptr) app_.sidebar->remove_session(session_id);
                          // Deleting the chat that is open switches to a new empty chat.
                          if (state_.is_session(session_id)) on_new_chat();
                          app_._show_snackbar(t("status.session_deleted"));
                          get_logger()->info("[SESSION] Deleted session {}", session_id);
                        } catch (const std::exception& e) {
                          app_._show_snackbar(t("sidebar.delete_failed", "删除失败: {error}",
                                                {{"error", e.what()}}));
                        }
                      });
}

bool ConversationController::rename_session(const std::string& session_id,
                                            const std::string& title) {
  // A title of only white space is rejected before anything is stored.
  if (strip_whitespace(title).empty()) return false;
  const std::optional<storage::SessionRead> stored =
      sessions_.update(session_id, title_change(title));
  if (!stored) return false;
  if (app_.sidebar != nullptr) app_.sidebar->update_session(*stored);
  if (state_.is_session(session_id)) app_._update_toolbar_title(title);
  return true;
}

void ConversationController::on_rename_session(const std::string& session_id) {
  try {
    const std::optional<storage::SessionRead> session = sessions_.get(session_id);
    if (!session) {
      app_._show_snackbar(t("dialog.not_found", std::nullopt, {{"type", t("sidebar.title")}}));
      return;
    }
    open_rename_dialog(
        app_.page, session->title,
        [this, session_id](const std::string& title) {
          try {
            if (strip_whitespace(title).empty()) {
              app_._show_snackbar(t("dialog.title_empty"));
              return;
            }
            if (!rename_session(session_id, title)) {
              app_._show_snackbar(t("status.conversation_rename_failed"));
              return;
            }
            app_._show_snackbar(t("status.session_renamed"));
          } catch (const std::exception& e) {
            app_._show_snackbar(
                t("sidebar.rename_failed", "重命名失败: {error}", {{"error", e.what()}}));
          }
        },
        [this] { app_._show_snackbar(t("dialog.title_empty")); });
  } catch (const std::exception& e) {
    app_._show_snackbar(
        t("dialog.load_failed", std::nullopt, {{"type", t("sidebar.title")}, {"error", e.what()}}));
  }
}

bool ConversationController::drop_answer(const std::string& conversation_id) {
  const bool removed = conversations_.remove(conversation_id);
  // The message is removed from the state even when the stored removal fails; the return value
  // reports the store's result only.
  state_.remove_message(conversation_id);
  return removed;
}

void ConversationController::show_context_tokens() {
  // A stored context size takes precedence over recounting the messages.
  if (const auto context = context_tokens_of(state_.messages())) {
    state_.set_total_tokens(*context);
  } else {
    state_.recount_tokens();
  }
}

void ConversationController::on_delete_conversation(const std::string& conversation_id) {
  open_confirm_dialog(app_.page, t("dialog.delete_conversation_title"),
                      t("dialog.delete_conversation_confirm"), [this, conversation_id] {
                        try {
                          if (!conversations_.remove(conversation_id)) {
                            app_._show_snackbar(t("status.conversation_delete_failed"));
                            return;
                          }
                          state_.remove_message(conversation_id);
                          if (app_.chat_list != nullptr) {
                            // The whole list is rebuilt from the state instead of removing a
                            // single row.
                            app_.chat_list->clear_rows();
                            app_.chat_list->add_rows(chat_rows_from(
                                state_.messages(), assistant_max_width(window_width(app_))));
                          }
                          // The statistics refresh is for the open session.
                          if (state_.current_session_id())
                            update_statistics(*state_.current_session_id());
                          app_._show_snackbar(t("status.conversation_deleted"));
                        } catch (const std::exception& e) {
                          app_._show_snackbar(t("sidebar.delete_failed", "删除失败: {error}",
                                                {{"error", e.what()}}));
                        }
                      });
}

}  // namespace quorvan::gui
