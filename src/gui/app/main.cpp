// quorvan-desktop: runs the start-up sequence, sets up the "gui" log, starts
// the messaging bridge when it is configured, and opens the window.
#include <QApplication>
#include <QLocale>
#include <QMainWindow>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agent/quorvan_agent.hpp"
#include "app/bootstrap.hpp"
#include "config/config_manager.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/i18n/i18n.hpp"
#include "im/bridge_runner.hpp"
#include "im/feishu_autostart.hpp"
#include "llm/llm_client.hpp"
#include "skill/provider/skill_provider.hpp"
#include "skill/store/startup_sync.hpp"
#include "util/logger.hpp"
#include "util/resources.hpp"

namespace {
std::atomic<bool> g_stop_requested{false};
void request_stop(int) {
  g_stop_requested = true;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace quorvan;
  QApplication application(argc, argv);
  QApplication::setApplicationName("Quorvan");
  // A style that draws everything from the application palette, so that the
  // theme's colours reach menus, dialogs and scroll bars on every desktop.
  QApplication::setStyle("Fusion");

  app::BootstrapOptions startup;
  startup.log_file = "gui";
  startup.console_log = true;
  // The bridge is started below, with the window's agent factory.
  startup.skill_sync = [] { skill::sync_skills_at_startup(); };
  // A first start has no configuration file yet: its language then follows
  // the system's, when a catalogue serves it.
  const bool first_start = !g_config.user_config_exists();
  try {
    app::bootstrap_sync(startup);
  } catch (const std::exception&) {
    return 1;  // already reported by the start-up sequence
  }

  if (first_start) {
    gui::adopt_system_language(g_config, QLocale::system().name().toStdString(),
                               resources_dir() / "locales");
  }

  gui::GuiOptions options;
  options.factories = gui::default_core_factories();
  options.factories.make_gateway = [] { return skill::create_gateway(); };
  options.factories.bootstrap = [startup] { app::bootstrap_sync(startup); };
  gui::QuorvanGUIImproved window(options);

  // The bridge's agent gets a client of its own, kept up to date with the
  // window's model switches.
  auto live = window.shared_live_clients();
  auto factories = options.factories;
  im::start_feishu_if_configured(
      im::background_bridge_starter([live, factories]() -> std::shared_ptr<agent::QuorvanAgent> {
        auto client = factories.make_llm();
        live->add(client);
        std::shared_ptr<skill::SkillGateway> gateway;
        if (factories.make_gateway) gateway = factories.make_gateway();
        live->add_gateway(gateway);
        return factories.make_agent(gateway, factories.make_session_manager(), client);
      }));

  window.build();
  window.page->show();
  // Ctrl+C and SIGTERM close the window like its close button.
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  QTimer stop_poll;
  QObject::connect(&stop_poll, &QTimer::timeout, &window, [&window] {
    if (g_stop_requested.exchange(false)) window.exit_app();
  });
  stop_poll.start(100);
  const int status = QApplication::exec();
  if (window.workers().running() > 0) {
    // A worker is still inside a call it cannot leave at once: end the
    // process without tearing down what it uses.
    flush_logger();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  flush_logger();
  return status;
}
