/*
 * Implements the desktop window and the worker plumbing under it. WorkerHub starts detached
 * threads and hands their results back to the UI thread through queued calls, and it drops those
 * calls once the window detaches. The constructor creates the controllers and ties ChatState
 * signals to the widgets. build() lays out the window under a start-up overlay and defers
 * initialize(), which runs run_startup_steps on a worker: bootstrap when needed, then the client,
 * gateway, session manager and agent, adopted on the UI thread, then the latest session, and
 * finally the overlay is removed. Most other methods forward to one controller, and closing goes
 * through exit_app() and then shutdown().
 */
#include "gui/app/quorvan_gui.hpp"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <future>
#include <thread>

#include "agent/quorvan_agent.hpp"
#include "config/config_manager.hpp"
#include "gui/controllers/command_controller.hpp"
#include "gui/controllers/conversation_controller.hpp"
#include "gui/controllers/input_controller.hpp"
#include "gui/controllers/keyboard_controller.hpp"
#include "gui/controllers/layout_builder.hpp"
#include "gui/controllers/message_controller.hpp"
#include "gui/controllers/ui_feedback_controller.hpp"
#include "gui/controllers/update_notifier.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/manager_update_service.hpp"
#include "gui/settings/settings_launch.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/session_sidebar.hpp"
#include "gui/widgets/startup_overlay.hpp"
#include "gui/widgets/toolbar.hpp"
#include "gui/widgets/ui_support.hpp"
#include "im/bridge_runner.hpp"
#include "llm/llm_client.hpp"
#include "skill/gateway.hpp"
#include "storage/session_service.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/token_counter.hpp"

namespace quorvan::gui {

// --- WorkerHub ---------------------------------------------------------------

bool WorkerHub::post(std::function<void()> fn) {
  // The lock is held across the enqueue, so once detach() returns no further call can be queued
  // for the window.
  std::lock_guard lock(mutex_);
  if (target_ == nullptr) return false;
  QMetaObject::invokeMethod(
      target_, [fn = std::move(fn)] { guarded("window update", fn); }, Qt::QueuedConnection);
  return true;
}

void WorkerHub::detach() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

bool WorkerHub::attached() const {
  std::lock_guard lock(mutex_);
  return target_ != nullptr;
}

void WorkerHub::start(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // The count rises before the thread exists, so a wait_idle() or running() made right after
    // start() already sees this worker.
    ++running_;
  }
  // The thread holds the hub through shared_from_this(), never the window, so the hub must be
  // owned by a shared_ptr (the constructor uses make_shared). Nothing joins the detached thread;
  // only running_ and idle_ report its end.
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    guarded("background work", fn);
    std::lock_guard lock(self->mutex_);
    --self->running_;
    // Notifying under the lock wakes every wait_idle() caller, and each one rechecks running_ ==
    // 0.
    self->idle_.notify_all();
  }).detach();
}

bool WorkerHub::wait_idle(int timeout_ms) {
  std::unique_lock lock(mutex_);
  // With the predicate, the call returns true at once when no worker runs, survives spurious
  // wakeups, and returns false when the time runs out with workers left (1000 ms by default).
  return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [this] { return running_ == 0; });
}

int WorkerHub::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// --- commands ----------------------------------------------------------------

CommandTable build_commands() {
  CommandTable table;
  // The order here is the hint order. Each description comes from the key "commands.<name>", so
  // "/clear" gets t("commands.clear"); "/feishu" and "/help" are appended after the loop.
  for (const char* name : {"clear", "context", "compress", "reset", "skills", "reload", "history",
                           "save", "new", "load", "rename", "delete", "exit"}) {
    table.emplace_back(std::string("/") + name, t(std::string("commands.") + name));
  }
  table.emplace_back("/feishu", "Start/stop Feishu WebSocket bridge (start|stop|status)");
  table.emplace_back("/help", t("commands.help"));
  return table;
}

// --- QuorvanGUIImproved ------------------------------------------------------

QuorvanGUIImproved::QuorvanGUIImproved(GuiOptions options)
    : options_(std::move(options)),
      live_clients_(std::make_shared<LiveClients>()),
      workers_(std::make_shared<WorkerHub>(this)) {
  // Without an override, shutdown ends QApplication::exec() in main with the given status instead
  // of killing the process.
  if (!options_.exit_process) {
    options_.exit_process = [](int status) { QCoreApplication::exit(status); };
  }
  // The table is built in the language active now; on_language_changed rebuilds it.
  COMMANDS = build_commands();
  // Each controller keeps a reference to this window. state_ is declared before them, so it is
  // destroyed after them.
  layout_builder = std::make_unique<AppLayoutBuilder>(*this);
  conversation_controller = std::make_unique<ConversationController>(*this);
  keyboard_controller = std::make_unique<KeyboardController>(*this);
  input_controller = std::make_unique<InputController>(*this);
  message_controller = std::make_unique<MessageController>(*this);
  command_controller = std::make_unique<CommandController>(*this);
  ui_feedback_controller = std::make_unique<UIFeedbackController>(*this);
  // The widgets that show the chat state follow it from here on; no
  // controller refreshes them after a change.
  connect(&state_, &ChatState::busy_changed, this,
          [this](bool busy) { ui_feedback_controller->show_busy(busy); });
  // With no arguments, the display uses the current count and input_budget() as its maximum.
  connect(&state_, &ChatState::tokens_changed, this, [this] { _update_token_display(); });
  // The last answer's Regenerate button depends on all three.
  auto refresh_actions = [this] { ui_feedback_controller->refresh_chat_actions(); };
  connect(&state_, &ChatState::busy_changed, this, refresh_actions);
  connect(&state_, &ChatState::messages_changed, this, refresh_actions);
  connect(&state_, &ChatState::session_changed, this, refresh_actions);
  observe_language(this, [this](const std::string& code) { on_language_changed(code); });
}

QuorvanGUIImproved::~QuorvanGUIImproved() {
  // Detaching first means posts from workers still running are dropped instead of reaching a
  // window that is half destroyed.
  workers_->detach();
  state_.cancel_current_task();
  // Workers hold their own references to the core objects; give those that
  // still run a moment to end before the controllers go.
  workers_->wait_idle(options_.shutdown_wait_ms);
  // page is a QPointer, so it is null if the window was already deleted. The filter is removed
  // first so the window's destruction events do not reach eventFilter.
  if (page) {
    page->removeEventFilter(this);
    delete page.data();
  }
}

config::ConfigManager& QuorvanGUIImproved::config() const {
  return options_.config != nullptr ? *options_.config : g_config;
}

double QuorvanGUIImproved::now_seconds() {
  using namespace std::chrono;
  // steady_clock does not jump with wall-clock changes, so the 0.4 s double-Escape interval
  // measures real elapsed time.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

long long QuorvanGUIImproved::input_budget() const {
  try {
    // Any failure to read the active profile, such as a missing llm section, gives the fixed
    // 80000.
    return config().llm()->current().input_budget();
  } catch (const std::exception&) {
    return 80000;
  }
}

void QuorvanGUIImproved::build(QMainWindow* window) {
  // With no window passed in, the window creates one itself; the destructor deletes it through
  // page.
  if (window == nullptr) window = new QMainWindow();
  page = window;
  window->setWindowTitle("Quorvan");
  // The saved theme, applied to the whole application: dialogs and menus
  // opened later take the same colours.
  std::string saved_theme = "system";
  // An unreadable or missing app section keeps "system".
  try {
    if (auto settings = config().app()) saved_theme = settings->theme;
  } catch (const std::exception&) {
  }
  theme_mode = theme_mode_from(saved_theme);
  apply_theme(theme_mode);
  window->setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
  window->resize(1200, 800);
  // Closing only raises an event; the shutdown decides what happens.
  window->installEventFilter(this);

  auto* root = new QWidget(window);
  root->setObjectName("root");
  root->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(root);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  QWidget* side = layout_builder->create_sidebar();
  QWidget* main_column = layout_builder->create_main_area();
  auto* line = new QFrame(root);
  line->setFrameShape(QFrame::VLine);
  line->setFixedWidth(1);
  themed_style(line, [](const ThemeColors& c) { return "color:" + c.border.name() + ";"; });
  row->addWidget(side);
  row->addWidget(line);
  // Only the main column has stretch 1, so it takes all spare width while the sidebar and the 1 px
  // divider keep their sizes.
  row->addWidget(main_column, 1);
  sidebar_divider = line;
  toolbar->set_on_sidebar([this] { layout_builder->toggle_sidebar(); });
  window->setCentralWidget(root);
  // The first fit uses the initial 1200 px width; later widths arrive through Resize events in
  // eventFilter.
  layout_builder->fit_to_width(window->width());
  keyboard_controller->watch(window);

  // The overlay covers the row; the row takes no input until it is gone.
  side->setEnabled(false);
  // Both halves stay disabled until _hide_startup_overlay, at the end of start-up, enables the
  // sidebar and main_area widgets.
  main_column->setEnabled(false);
  startup_overlay = new StartupOverlay(root);
  startup_overlay->show();
  startup_overlay->raise();
  // A zero-delay timer runs initialize only once the event loop runs, so build returns first and
  // main can show the window.
  QTimer::singleShot(0, this, [this] { initialize(); });
}

bool QuorvanGUIImproved::eventFilter(QObject* watched, QEvent* event) {
  bool consumed = false;
  guarded("event handler", [&] {
    // The type first: the window's own events also arrive while it is being
    // destroyed, when it is no longer a QMainWindow to compare with.
    if (event->type() == QEvent::Close && watched == page.data()) {
      // Ignoring the event keeps Qt from closing the window. Returning true stops further
      // delivery, and exit_app schedules the real shutdown.
      event->ignore();
      consumed = true;
      _on_window_event("close");
    } else if (event->type() == QEvent::Resize && watched == page.data()) {
      layout_builder->fit_to_width(page->width());
    }
  });
  // Events that were not consumed continue to the base filter unchanged.
  return consumed || QObject::eventFilter(watched, event);
}

bool QuorvanGUIImproved::_on_keyboard(QObject*, QEvent* event) {
  // Only key presses go to the controller; every other event type is passed on by returning false.
  if (event->type() != QEvent::KeyPress) return false;
  return keyboard_controller->on_keyboard(static_cast<QKeyEvent*>(event));
}

void QuorvanGUIImproved::_on_window_event(const std::string& type, const std::string& data) {
  const std::string kind = to_lower_ascii(type);
  // The match is a case-insensitive substring, so "close", "Close" and "window_close" all trigger
  // it, as does a data value of "close".
  if (kind.find("close") != std::string::npos || to_lower_ascii(data) == "close") {
    get_logger()->info("[gui] window close matched ({})", type);
    exit_app();
  }
}

// --- start-up ----------------------------------------------------------------

void QuorvanGUIImproved::initialize() {
  get_logger()->info("[INIT] starting");
  _set_startup_status(t("app.init_core"));
  // The worker gets its own reference to the hub; every UI change it makes goes through that hub's
  // post().
  workers_->start([this, hub = workers_] { run_startup_steps(hub); });
}

void QuorvanGUIImproved::show_startup_status(const std::shared_ptr<WorkerHub>& hub,
                                             const std::string& text) {
  // The status is set on the UI thread. After detach the update is silently dropped.
  hub->post([this, text] { _set_startup_status(text); });
}

void QuorvanGUIImproved::run_startup_steps(std::shared_ptr<WorkerHub> hub) {
  auto log = get_logger();
  // A copy of the factories, so the worker never reads options_ while the UI thread might.
  const CoreFactories factories = options_.factories;
  config::ConfigManager* cfg = &config();
  try {
    // 2: the start-up sequence has run when the workspace is known.
    auto workspace = [&]() -> std::string {
      try {
        return cfg->is_loaded() ? cfg->get_workspace_dir().string() : std::string();
      } catch (const std::exception&) {
        return {};
      }
    };
    if (workspace().empty()) {
      log->info("[INIT] configuration not loaded; running the start-up sequence");
      // Without a bootstrap factory start-up fails here, and after running it the workspace is
      // checked again.
      if (!factories.bootstrap) throw std::runtime_error("configuration not loaded");
      factories.bootstrap();
      if (workspace().empty()) throw std::runtime_error("workspace directory not set");
    }
    log->info("[INIT] workspace: {}", workspace());
    log->info("[INIT] skills: {}", cfg->get_skills_path().string());

    // 3: LLM client.
    show_startup_status(hub, t("app.init_llm"));
    if (!factories.make_llm) throw std::runtime_error("no LLM client available");
    auto client = factories.make_llm();
    log->info("[INIT] LLM client ready");

    // 4: skill gateway (optional).
    show_startup_status(hub, "Loading skill system...");
    std::shared_ptr<skill::SkillGateway> gateway;
    // A missing or throwing gateway factory is not fatal: gateway stays null and the skill count
    // is 0.
    try {
      if (factories.make_gateway) gateway = factories.make_gateway();
    } catch (const std::exception& e) {
      log->warn("[INIT] skill gateway unavailable: {}", e.what());
      gateway.reset();
    }
    std::vector<std::string> names;
    if (gateway) {
      try {
        // If discover() throws, names stays empty and start-up continues.
        for (const auto& manifest : gateway->discover()) names.push_back(manifest.name);
      } catch (const std::exception& e) {
        log->warn("[INIT] skill discovery failed: {}", e.what());
      }
    }
    std::string joined;
    // For instance, names {"a", "b"} join to "a, b".
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    log->info("[INIT] {} skills: {}", names.size(), joined);
    show_startup_status(hub, "✓ Skill system ready (" + std::to_string(names.size()) + " skills)");

    // 5, 6: session manager and agent.
    if (!factories.make_session_manager) throw std::runtime_error("no session manager");
    auto sessions = factories.make_session_manager();
    if (!factories.make_agent) throw std::runtime_error("no agent available");
    // Without a skill system the agent still answers, with no skills.
    auto agent = factories.make_agent(gateway ? gateway : make_empty_gateway(), sessions, client);
    log->info("[INIT] agent ready");

    // The window adopts the core objects on its own thread.
    auto adopted = std::make_shared<std::promise<void>>();
    auto done = adopted->get_future();
    // post returns false once the window is detached; start-up then stops without reporting
    // anything.
    if (!hub->post([this, client, gateway, sessions, agent, adopted] {
          _llm = client;
          _skill_gateway = gateway;
          _session_manager = sessions;
          _agent = agent;
          live_clients_->add(client);
          // This aliasing pointer shares ownership of the agent but points at its client, so the
          // weak entry in LiveClients expires together with the agent.
          if (agent) live_clients_->add(std::shared_ptr<llm::LLMClient>(agent, &agent->llm()));
          live_clients_->add_gateway(gateway);
          adopted->set_value();
        }))
      return;
    // The worker polls every 50 ms instead of waiting forever: after a detach the queued adoption
    // may never run and the promise would never be set.
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (!hub->attached()) return;
    }

    // 7: the most recent session.
    show_startup_status(hub, t("app.init_session"));
    try {
      if (!hub->attached()) return;
      // The session load runs on this worker thread. A failure is only logged, and start-up still
      // finishes.
      _load_most_recent_session();
    } catch (const std::exception& e) {
      log->error("[INIT] loading the most recent session failed: {}", e.what());
    }

    // 8, 9.
    hub->post([this] {
      _hide_startup_overlay();
      get_logger()->info("[INIT] window ready");
      start_update_notifier();
      Q_EMIT initialized(true);
    });
  } catch (const std::exception& e) {
    const std::string error = e.what();
    // Any failure in steps 2 to 7 ends here. The overlay stays up with the message and the
    // controls stay disabled.
    hub->post([this, error] { startup_failed(error); });
  }
}

std::function<std::shared_ptr<UpdateService>()> QuorvanGUIImproved::update_service_factory() const {
  // A factory from the options takes priority over the window's notifier.
  if (options_.make_update_service) return options_.make_update_service;
  // Called on the window's thread when a panel is made.
  return [self = QPointer<const QuorvanGUIImproved>(this)]() -> std::shared_ptr<UpdateService> {
    auto* notifier = self ? qobject_cast<UpdateNotifier*>(self->update_notifier) : nullptr;
    if (notifier == nullptr) return make_no_update_service();
    return make_manager_update_service(notifier->shared_manager());
  };
}

void QuorvanGUIImproved::start_update_notifier() {
  try {
    update::AutoUpdateOptions options;
    options.config = &config();
    // The notifier reports through the window's error and snackbar feedback; if constructing or
    // initializing it throws, the failure is only logged.
    auto* notifier = new UpdateNotifier(
        page, [this](const std::string& message) { _show_error(message); },
        [this](const std::string& message) { _show_snackbar(message); }, std::move(options), this);
    update_notifier = notifier;
    notifier->initialize();
  } catch (const std::exception& e) {
    get_logger()->warn("[INIT] update notifier failed: {}", e.what());
  }
}

void QuorvanGUIImproved::startup_failed(const std::string& error) {
  // The exception text fills the {error} placeholder of "error.init_failed".
  const std::string message = t("error.init_failed", std::nullopt, {{"error", error}});
  get_logger()->error("[INIT] {}", message);
  _show_error(message);
  _set_startup_status(message);
  Q_EMIT initialized(false);
}

void QuorvanGUIImproved::_set_startup_status(const std::string& message) {
  // Before build() the overlay does not exist, so the status is ignored.
  if (startup_overlay != nullptr) startup_overlay->set_status(message);
}

void QuorvanGUIImproved::_hide_startup_overlay() {
  if (startup_overlay != nullptr) startup_overlay->hide();
  if (sidebar != nullptr) sidebar->setEnabled(true);
  if (main_area != nullptr) main_area->setEnabled(true);
  layout_builder->refresh_welcome();
  if (message_input != nullptr) message_input->setFocus();
}

// --- facade ------------------------------------------------------------------

void QuorvanGUIImproved::_on_send_message() {
  input_controller->on_send_message();
}
void QuorvanGUIImproved::_on_input_change() {
  input_controller->on_input_change();
}
void QuorvanGUIImproved::_on_command_hint_selected(const std::string& command) {
  input_controller->on_command_hint_selected(command);
}
void QuorvanGUIImproved::_update_command_hints_highlight() {
  input_controller->update_command_hints_highlight();
}
void QuorvanGUIImproved::_send_current_message() {
  guarded("send", [this] { message_controller->send_current_message(); });
}
void QuorvanGUIImproved::_on_stop_generation() {
  message_controller->stop_generation();
}
std::optional<std::string> QuorvanGUIImproved::_ensure_session() {
  return conversation_controller->ensure_session();
}
void QuorvanGUIImproved::_on_new_chat() {
  layout_builder->show_chat();
  // The chat view is shown at once; the new chat itself starts on the next event-loop turn, unlike
  // selecting a session, which runs immediately.
  QTimer::singleShot(
      0, this, [this] { guarded("new chat", [this] { conversation_controller->on_new_chat(); }); });
}
void QuorvanGUIImproved::_on_select_session(const std::string& session_id) {
  layout_builder->show_chat();
  guarded("select session", [&] { conversation_controller->on_select_session(session_id); });
}
void QuorvanGUIImproved::_on_delete_session(const std::string& session_id) {
  conversation_controller->on_delete_session(session_id);
}
void QuorvanGUIImproved::_on_rename_session(const std::string& session_id) {
  conversation_controller->on_rename_session(session_id);
}
void QuorvanGUIImproved::_on_delete_conversation(const std::string& conversation_id) {
  conversation_controller->on_delete_conversation(conversation_id);
}
void QuorvanGUIImproved::_on_load_more_sessions() {
  conversation_controller->load_more_sessions();
}
bool QuorvanGUIImproved::_load_most_recent_session() {
  return conversation_controller->load_most_recent_session();
}
void QuorvanGUIImproved::_generate_conversation_title(const std::string& content) {
  conversation_controller->generate_conversation_title(content);
}

std::string QuorvanGUIImproved::_get_current_model() const {
  try {
    auto llm = config().llm();
    const auto* profile = llm->find(llm->active_profile);
    // Empty when the active profile name matches no profile or the configuration cannot be read.
    return profile != nullptr ? profile->model : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

std::size_t QuorvanGUIImproved::_estimate_tokens(const std::string& text) const {
  return estimate_tokens(text);
}

void QuorvanGUIImproved::_handle_command(const std::string& text) {
  guarded("command", [&] { command_controller->handle_command(text); });
}

void QuorvanGUIImproved::_on_clear_chat() {
  ui_feedback_controller->on_clear_chat();
}
void QuorvanGUIImproved::_add_system_message(const std::string& text) {
  ui_feedback_controller->add_system_message(text);
}

void QuorvanGUIImproved::_update_token_display(std::optional<long long> current,
                                               std::optional<long long> max_tokens) {
  // A missing maximum falls back to input_budget(), which may be 80000.
  ui_feedback_controller->update_token_display(current, max_tokens.value_or(input_budget()));
}

void QuorvanGUIImproved::_update_toolbar_title(const std::optional<std::string>& title) {
  ui_feedback_controller->update_toolbar_title(title);
}
void QuorvanGUIImproved::_set_status(const std::string& text) {
  ui_feedback_controller->set_status(text);
}
void QuorvanGUIImproved::_show_error(const std::string& message) {
  ui_feedback_controller->show_error(message);
}
void QuorvanGUIImproved::_show_snackbar(const std::string& message) {
  ui_feedback_controller->show_snackbar(message);
}

void QuorvanGUIImproved::_on_settings_saved() {
  try {
    layout_builder->refresh_model_selector();
    // The input's hint names the send key, which may have changed.
    layout_builder->refresh_input_hint();
    // Live clients re-read the saved profile. A throw from any step replaces the snackbar with
    // "settings.update_failed".
    live_clients_->reload_all();
    // The input budget may have changed.
    _update_token_display();
    _show_snackbar(t("settings.saved"));
  } catch (const std::exception& e) {
    get_logger()->error("Error updating model selector in UI: {}", e.what());
    _show_error(t("settings.update_failed"));
  }
}

void QuorvanGUIImproved::_on_model_changed(const std::string& profile_name) {
  try {
    get_logger()->info("[gui] model changed to {}", profile_name);
    // Clients reload before the selector, title and token display refresh, so those show the new
    // profile's model and budget.
    live_clients_->reload_all();
    layout_builder->refresh_model_selector();
    _update_toolbar_title();
    _update_token_display();
    _show_snackbar(t("settings.model_changed", std::nullopt, {{"model", profile_name}}));
  } catch (const std::exception& e) {
    _show_error(t("settings.model_change_failed", std::nullopt, {{"error", e.what()}}));
  }
}

void QuorvanGUIImproved::_show_settings() {
  _show_settings_with_category("");
}

void QuorvanGUIImproved::_show_settings_with_category(const std::string& category) {
  if (!page) return;
  // An options override replaces the real panel; the result is kept in a QPointer, which clears
  // itself when the panel is deleted.
  settings_panel = options_.make_settings_panel ? options_.make_settings_panel(*this, category)
                                                : open_settings_panel(*this, category);
}

void QuorvanGUIImproved::_on_export_chat() {
  _add_system_message(t("status.export_not_implemented"));
}

void QuorvanGUIImproved::on_language_changed(const std::string& code) {
  get_logger()->info("[gui] language changed to {}", code);
  if (!page) return;
  // The hint texts follow the new language; visible hints are filtered again so they show the new
  // texts.
  COMMANDS = build_commands();
  if (command_hints_container != nullptr && command_hints_container->isVisible()) {
    input_controller->on_input_change();
  }
}

// --- shutdown ----------------------------------------------------------------

void QuorvanGUIImproved::exit_app() {
  // Repeated closes and Ctrl+C, which main polls every 100 ms, start shutdown only once.
  if (exiting_) return;
  exiting_ = true;
  // Deferring lets the caller, such as the close filter, return before the window is torn down.
  QTimer::singleShot(0, this, [this] { shutdown(); });
}

void QuorvanGUIImproved::shutdown() {
  guarded("hiding the window", [this] {
    if (page) page->hide();
  });
  state_.cancel_current_task();
  guarded("stopping the messaging bridge", [] { im::stop_background_bridge(); });
  // Nothing more goes to the window; workers that still run keep their own
  // references and are left to end with the process.
  workers_->detach();
  // On timeout the exit still proceeds; main then sees running() > 0 and ends the process with
  // _Exit.
  if (!workers_->wait_idle(options_.shutdown_wait_ms)) {
    get_logger()->warn("[gui] {} worker(s) still running at exit", workers_->running());
  }
  get_logger()->info("[gui] exiting");
  // With the default this makes exec() in main return 0.
  options_.exit_process(0);
}

}  // namespace quorvan::gui
