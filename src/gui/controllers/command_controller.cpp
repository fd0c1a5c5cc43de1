/*
 * Dispatches one typed slash command to the matching action on the window and reports each outcome
 * as a system message in the chat list. handle_command splits the line with parse_command and
 * compares the lower-cased command against fixed strings. One catch around all branches turns a
 * std::exception into a logged error and an error message. compress and reload give their slow
 * step to the worker hub: running_ rises before the start call and falls in the reply posted back,
 * so busy() stays true until that reply has run. The /feishu branch passes its argument to
 * FeishuCommand, whose busy state is counted too.
 */
#include "gui/controllers/command_controller.hpp"

#include <optional>

#include "agent/quorvan_agent.hpp"
#include "context/context_manager.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/controllers/command_texts.hpp"
#include "gui/controllers/conversation_controller.hpp"
#include "gui/controllers/feishu_command.hpp"
#include "gui/i18n/i18n.hpp"
#include "skill/gateway.hpp"
#include "skill/refreshable_gateway.hpp"
#include "storage/session_service.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

// feishu_ is built on the same window reference and is owned by this controller.
CommandController::CommandController(QuorvanGUIImproved& app)
    : app_(app), feishu_(std::make_unique<FeishuCommand>(app)) {}

// Defaulted here rather than in the header, where FeishuCommand is only forward-declared, so that
// the unique_ptr deletes a complete type.
CommandController::~CommandController() = default;

bool CommandController::busy() const {
  return running_ > 0 || feishu_->busy();
}

void CommandController::handle_command(const std::string& text) {
  // Example: "  /Load   abc " gives command "/load" and argument "abc"; only the command is
  // lower-cased, so matching ignores its case.
  const ParsedCommand parsed = parse_command(text);
  const std::string& command = parsed.command;
  const std::string& argument = parsed.argument;
  try {
    if (command == "/clear") {
      app_._on_clear_chat();
      app_._add_system_message(t("commands.feedback.cleared"));
    } else if (command == "/context") {
      context();
    } else if (command == "/compress") {
      compress();
    } else if (command == "/reset") {
      reset();
    } else if (command == "/skills") {
      skills();
    } else if (command == "/reload") {
      reload();
    } else if (command == "/new") {
      new_chat();
    } else if (command == "/save") {
      // Stores nothing itself; it only posts the catalogue text.
      app_._add_system_message(t("commands.feedback.auto_saved"));
    } else if (command == "/load") {
      if (argument.empty()) {
        app_._add_system_message(t("commands.feedback.load_usage"));
      } else {
        // The argument goes to the window unchanged as a session id; it is not checked here.
        app_._on_select_session(argument);
      }
    } else if (command == "/history") {
      history();
    } else if (command == "/rename") {
      rename(argument);
    } else if (command == "/delete") {
      if (argument.empty()) {
        app_._add_system_message(t("commands.feedback.delete_usage"));
      } else {
        app_._on_delete_conversation(argument);
      }
    } else if (command == "/feishu") {
      feishu_->run(argument);
    } else if (command == "/exit") {
      app_.exit_app();
    } else if (command == "/help") {
      app_._add_system_message(help_text());
    } else {
      // Any other word, a bare "/" included, is echoed back through the {cmd} placeholder.
      app_._add_system_message(t("commands.feedback.unknown", std::nullopt, {{"cmd", command}}));
    }
  } catch (const std::exception& e) {
    // Reached by a std::exception from any branch; the log line names the command that failed.
    get_logger()->error("[gui] command {} failed: {}", command, e.what());
    app_._add_system_message(t("status.error_with_message", std::nullopt, {{"message", e.what()}}));
  }
}

void CommandController::reset() {
  ChatState& state = app_.state();
  state.clear_messages();
  // Unlike /clear, this also empties the state's messages and zeroes the token total before the
  // window's clear handler runs.
  state.set_total_tokens(0);
  app_._on_clear_chat();
  app_._add_system_message(t("commands.feedback.reset"));
}

void CommandController::context() {
  std::size_t skills = 0;
  // Zero when there is no gateway; discover() runs on each call, so the count reflects the library
  // as it is now.
  if (app_._skill_gateway) skills = app_._skill_gateway->discover().size();
  const ChatState& state = app_.state();
  app_._add_system_message(context_report(state.total_tokens(), state.messages().size(),
                                          app_._get_current_model(), skills,
                                          state.current_session_id()));
}

void CommandController::compress() {
  std::shared_ptr<context::ContextManager> manager;
  const std::optional<std::string>& session = app_.state().current_session_id();
  // Without an agent, without an open session, or when the agent returns no cached manager for it,
  // the command stops with the no-session message.
  if (app_._agent && session) {
    manager = app_._agent->cached_context_manager(*session);
  }
  if (!manager) {
    app_._add_system_message(t("commands.feedback.compress_no_session"));
    return;
  }
  app_._add_system_message(t("context.compressing"));
  // Incremented before the job starts, so busy() is already true while the worker runs; the
  // matching decrement is the first step of the posted reply.
  ++running_;
  auto hub = app_.worker_hub();
  // The worker keeps copies of the hub and manager shared pointers alive until it ends; the
  // controller itself is captured only as a raw pointer.
  hub->start([this, hub, manager] {
    // The texts are made on the UI thread, where the catalogue lives.
    std::optional<context::CompactNowResult> result;
    std::string error;
    try {
      // On an exception result stays empty, and the reply treats that as a failure and appends the
      // caught message.
      result = manager->force_compact_now();
    } catch (const std::exception& e) {
      get_logger()->error("[gui] context compression failed: {}", e.what());
      error = e.what();
    }
    hub->post([this, result, error] {
      --running_;
      if (!result) {
        app_._add_system_message(t("context.compress_failed") + ": " + error);
      } else if (result->old_tokens == 0) {
        app_._add_system_message(t("commands.feedback.compress_no_history"));
      } else {
        app_._add_system_message(
            compress_report(result->old_tokens, result->new_tokens, result->preview));
      }
    });
  });
}

void CommandController::skills() {
  if (!app_._skill_gateway) {
    app_._add_system_message(t("commands.feedback.skills_unavailable"));
    return;
  }
  std::vector<std::string> names;
  for (const auto& manifest : app_._skill_gateway->discover()) names.push_back(manifest.name);
  app_._add_system_message(skills_text(names));
}

void CommandController::reload() {
  app_._add_system_message(t("commands.feedback.reloading"));
  // A null gateway, or one of another type, makes the cast return null; the command then reports
  // success at once without starting a worker.
  auto* refreshable = dynamic_cast<skill::RefreshableGateway*>(app_._skill_gateway.get());
  if (refreshable == nullptr) {
    app_._add_system_message(t("commands.feedback.reloaded"));
    return;
  }
  ++running_;
  auto hub = app_.worker_hub();
  // The gateway stays alive with the worker's reference.
  hub->start([this, hub, gateway = app_._skill_gateway, refreshable] {
    std::string error;
    try {
      // The number of added skills only goes to the log; the chat reply does not show it.
      const int added = refreshable->refresh_from_disk();
      get_logger()->info("[gui] skill reload added {} skill(s)", added);
    } catch (const std::exception& e) {
      get_logger()->error("[gui] skill reload failed: {}", e.what());
      error = e.what();
    }
    hub->post([this, error] {
      // The decrement runs on the UI thread before the message is added.
      --running_;
      app_._add_system_message(
          error.empty() ? t("commands.feedback.reloaded")
                        : t("status.error_with_message", std::nullopt, {{"message", error}}));
    });
  });
}

void CommandController::new_chat() {
  // Directly, not through the window's deferred new chat: the reply follows
  // the new chat.
  app_.conversation_controller->on_new_chat();
  app_._add_system_message(t("commands.feedback.new_created"));
}

void CommandController::rename(const std::string& title) {
  // Checks run in order: missing title, empty chat, then the session id and the stored rename; a
  // missing id and a failed update share the same failure text.
  if (title.empty()) {
    app_._add_system_message(t("commands.feedback.rename_usage"));
  } else if (app_.state().messages().empty()) {
    app_._add_system_message(t("commands.feedback.no_conversation"));
  } else if (const auto session = app_.state().current_session_id();
             session && app_.conversation_controller->rename_session(*session, title)) {
    app_._add_system_message(t("commands.feedback.renamed", "{name}", {{"name", title}}));
  } else {
    app_._add_system_message(t("status.conversation_rename_failed"));
  }
}

// The recent sessions with the ids that /load takes, newest activity first.
void CommandController::history() {
  // A fresh SessionService on the window's database for each call, limited to 20 sessions.
  const auto sessions = storage::SessionService(app_.database()).list_recent(20);
  if (sessions.empty()) {
    app_._add_system_message(t("commands.feedback.history_empty", "No sessions yet."));
    return;
  }
  std::string text = "**" + t("commands.feedback.history_title", "Recent sessions") + "**\n\n";
  for (const auto& session : sessions) {
    // Only the row of the open session gets the current marker.
    const bool current = app_.state().is_session(session.id);
    text += "- " + (session.title.empty() ? t("sidebar.new_session") : session.title) + " — `" +
            session.id + "` (" + session.updated_at.substr(0, 16) + ")" +
            (current ? " ← " + t("commands.feedback.history_current", "current") : "") + "\n";
  }
  text += "\n" + t("commands.feedback.history_hint", "/load <id>");
  app_._add_system_message(text);
}

}  // namespace quorvan::gui
