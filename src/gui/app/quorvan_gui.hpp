// The gui room is the desktop front end (Qt Widgets): the window, its controllers, widgets,
// settings and translations. It may use every core room, app/, im/ and update/; it stores messages
// only through agent::Turn, runs no SQL and renders records on the UI thread.
//
// QuorvanGUIImproved: the desktop window's central object. It owns the main
// window and its start-up overlay, the core objects (LLM client, skill
// gateway, session manager, agent), the chat state on screen (a ChatState,
// whose signals the widgets showing it follow) and one of each controller,
// and is the facade through which the controllers reach each other.
// Everything here runs on the UI thread except the start-up steps and agent
// runs, which run on worker threads and post their results back.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/app/chat_state.hpp"
#include "gui/app/core_factories.hpp"
#include "gui/widgets/theme.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

class QMainWindow;
class QWidget;
class QFrame;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QToolButton;
class QPushButton;
class QEvent;

namespace quorvan::storage {
class DatabaseManager;
}
namespace quorvan::im {
struct BackgroundBridgeSetup;
}

namespace quorvan::gui {

class AppLayoutBuilder;
class ConversationController;
class KeyboardController;
class InputController;
class MessageController;
class CommandController;
class UIFeedbackController;
class StartupOverlay;
class SessionSidebar;
class Toolbar;
class ChatList;
class Spinner;
class UpdateService;
class WelcomeCard;

// The slash commands with their hint texts, in hint order.
using CommandTable = std::vector<std::pair<std::string, std::string>>;
CommandTable build_commands();

// Work started by the window on worker threads (start-up, agent runs). The
// threads hold this object, never the window, so a window that is gone is
// never touched; `post` drops what arrives after the window is closed.
class WorkerHub : public std::enable_shared_from_this<WorkerHub> {
 public:
  explicit WorkerHub(QObject* target) : target_(target) {}
  // Runs `fn` on the UI thread unless the window has been detached; false
  // when it was dropped.
  bool post(std::function<void()> fn);
  void detach();
  bool attached() const;
  // Starts `fn` on a new thread.
  void start(std::function<void()> fn);
  // Waits until no worker runs or `timeout_ms` passed; true when none runs.
  bool wait_idle(int timeout_ms);
  int running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  QObject* target_;
  int running_ = 0;
};

class QuorvanGUIImproved;

struct GuiOptions {
  CoreFactories factories;
  config::ConfigManager* config = nullptr;  // null: g_config
  storage::DatabaseManager* db = nullptr;   // null: the process-wide one
  // Ends the program; default: QCoreApplication::exit(status).
  std::function<void(int status)> exit_process;
  // How long shutdown waits for workers (milliseconds).
  int shutdown_wait_ms = 1000;
  // Opens the settings panel on a category ("" for the first); default: the
  // settings panel.
  std::function<QWidget*(QuorvanGUIImproved& app, const std::string& category)> make_settings_panel;
  // Adjusts how "/feishu start" runs the bridge (stand-in scripts, a
  // shorter wait); default: the shipped scripts.
  std::function<void(im::BackgroundBridgeSetup& setup)> feishu_bridge;
  // Whether new sessions are named by the model (else by their first
  // message's opening words).
  bool titles_from_model = true;
  // The updater each settings panel drives; empty: the window's own.
  std::function<std::shared_ptr<UpdateService>()> make_update_service;
};

class QuorvanGUIImproved : public QObject {
  Q_OBJECT
  // First, so that it outlives the controllers and widgets that use it.
  ChatState state_;

 public:
  explicit QuorvanGUIImproved(GuiOptions options = {});
  ~QuorvanGUIImproved() override;

  static constexpr double _DOUBLE_ESC_INTERVAL = 0.4;
  // The smallest window; below SIDEBAR_COLLAPSE_WIDTH the sidebar folds
  // away behind a toolbar button.
  static constexpr int MIN_WIDTH = 400;
  static constexpr int MIN_HEIGHT = 340;
  static constexpr int SIDEBAR_COLLAPSE_WIDTH = 760;

  // Creates the window under its overlay and starts `initialize`.
  void build(QMainWindow* page = nullptr);
  // Start-up steps 1-9; steps 2-7 run on a worker thread.
  void initialize();

  // Keyboard and window events (the message field's filter and the window's
  // close event come here).
  bool _on_keyboard(QObject* watched, QEvent* event);
  void _on_window_event(const std::string& type, const std::string& data = {});

  // The facade.
  void _on_send_message();
  void _on_input_change();
  void _on_command_hint_selected(const std::string& command);
  void _update_command_hints_highlight();
  void _send_current_message();
  void _on_stop_generation();
  std::optional<std::string> _ensure_session();
  void _on_new_chat();
  void _on_select_session(const std::string& session_id);
  void _on_delete_session(const std::string& session_id);
  void _on_rename_session(const std::string& session_id);
  void _on_delete_conversation(const std::string& conversation_id);
  void _on_load_more_sessions();
  bool _load_most_recent_session();
  void _generate_conversation_title(const std::string& content);
  std::string _get_current_model() const;
  std::size_t _estimate_tokens(const std::string& text) const;
  void _handle_command(const std::string& text);
  void _on_clear_chat();
  void _add_system_message(const std::string& text);
  void _update_token_display(std::optional<long long> current = std::nullopt,
                             std::optional<long long> max_tokens = std::nullopt);
  void _update_toolbar_title(const std::optional<std::string>& title = std::nullopt);
  void _set_status(const std::string& text);
  void _on_settings_saved();
  void _on_model_changed(const std::string& profile_name);
  void _show_settings();
  void _show_settings_with_category(const std::string& category);
  void _set_startup_status(const std::string& message);
  void _hide_startup_overlay();
  void _on_export_chat();
  void _show_error(const std::string& message);
  void _show_snackbar(const std::string& message);
  void exit_app();

  // The chat on screen: session, messages, tokens, busy.
  ChatState& state() { return state_; }
  const ChatState& state() const { return state_; }
  config::ConfigManager& config() const;
  storage::DatabaseManager* database() const { return options_.db; }
  const GuiOptions& options() const { return options_; }
  LiveClients& live_clients() { return *live_clients_; }
  std::shared_ptr<LiveClients> shared_live_clients() const { return live_clients_; }
  WorkerHub& workers() { return *workers_; }
  // The options' factory; without one, each service drives the update
  // notifier's manager (none before the notifier exists).
  std::function<std::shared_ptr<UpdateService>()> update_service_factory() const;
  std::shared_ptr<WorkerHub> worker_hub() const { return workers_; }
  // The input budget of the active profile (80000 when unreadable).
  long long input_budget() const;

  // Window and overlay.
  QPointer<QMainWindow> page;
  StartupOverlay* startup_overlay = nullptr;

  // Core objects, shared with the worker threads that use them.
  std::shared_ptr<llm::LLMClient> _llm;
  std::shared_ptr<skill::SkillGateway> _skill_gateway;
  std::shared_ptr<storage::SessionService> _session_manager;
  std::shared_ptr<agent::QuorvanAgent> _agent;

  double _last_esc_time = 0;
  ThemeMode theme_mode = ThemeMode::dark;
  QObject* update_notifier = nullptr;  // the UpdateNotifier, made in start-up step 9
  QPointer<QWidget> settings_panel;
  CommandTable COMMANDS;

  // Controllers, in creation order.
  std::unique_ptr<AppLayoutBuilder> layout_builder;
  std::unique_ptr<ConversationController> conversation_controller;
  std::unique_ptr<KeyboardController> keyboard_controller;
  std::unique_ptr<InputController> input_controller;
  std::unique_ptr<MessageController> message_controller;
  std::unique_ptr<CommandController> command_controller;
  std::unique_ptr<UIFeedbackController> ui_feedback_controller;

  // Widget slots, filled by the layout builder.
  SessionSidebar* sidebar = nullptr;
  Toolbar* toolbar = nullptr;
  ChatList* chat_list = nullptr;
  QPlainTextEdit* message_input = nullptr;
  QToolButton* send_button = nullptr;
  QToolButton* stop_button = nullptr;
  Spinner* loading_indicator = nullptr;
  QLabel* status_text = nullptr;
  QListWidget* command_hints = nullptr;
  QFrame* command_hints_container = nullptr;
  std::vector<QWidget*> command_hint_items;
  std::vector<std::string> filtered_commands;
  int selected_command_index = -1;
  QLabel* token_text_bottom = nullptr;
  QProgressBar* token_progress_bottom = nullptr;
  QToolButton* model_selector = nullptr;
  QWidget* main_area = nullptr;
  WelcomeCard* welcome_card = nullptr;
  QWidget* sidebar_divider = nullptr;
  QWidget* bottom_bar = nullptr;

  // Seconds on a monotonic clock (the Escape timing).
  static double now_seconds();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 Q_SIGNALS:
  // Start-up ended: true when the window is usable.
  void initialized(bool ok);
  // A run ended (finished, failed or stopped).
  void run_ended();

 private:
  // Steps 2-7 on the worker thread.
  void run_startup_steps(std::shared_ptr<WorkerHub> hub);
  void show_startup_status(const std::shared_ptr<WorkerHub>& hub, const std::string& text);
  void startup_failed(const std::string& error);
  // Step 9: the update notifier and its start-up check.
  void start_update_notifier();
  void on_language_changed(const std::string& code);
  void shutdown();

  GuiOptions options_;
  std::shared_ptr<LiveClients> live_clients_;
  std::shared_ptr<WorkerHub> workers_;
  bool exiting_ = false;
};

}  // namespace quorvan::gui
