// Settings panel timings, meant to run under xvfb-run (or
// QT_QPA_PLATFORM=offscreen), with 100,000 files in the workspace folder:
//   - opening: from creating the panel to the dialog's first paint;
//   - the longest UI-thread task after that paint until both folder sizes
//     are shown;
//   - how long the sizes take to arrive (background work, no target).
// Each figure is printed with its target and the ratio figure / target
// (below 1 meets the target). QUORVAN_BENCH_SHOT=<folder> saves pictures of
// the three categories (settings.png, settings_llm.png, settings_raw.png).
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_manager.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/cache_flow.hpp"
#include "gui/settings/settings_panel.hpp"
#include "ui_probes.hpp"

namespace fs = std::filesystem;
using quorvan::bench::FirstPaint;
using quorvan::bench::Heartbeat;
using namespace quorvan;

namespace {

void report(const char* name, double value, double target) {
  std::printf("%-40s %8.2f ms   target %6.1f ms   ratio %.2f\n", name, value, target,
              value / target);
}

void settle(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path home = quorvan::bench::bench_home("quorvan-settings-bench");
  quorvan::bench::TimedApplication app(argc, argv);

  config::ConfigManager config(home / "quorvan" / "config.json");
  ordered_json data = config.load_user_template();
  data["llm"]["profiles"] = {{"bench",
                              {{"model", "openai/bench"},
                               {"api_key", "sk-bench"},
                               {"base_url", "http://127.0.0.1:9/v1"},
                               {"context_window", 128000},
                               {"max_tokens", 8192},
                               {"temperature", 0.5},
                               {"timeout", 120}}}};
  data["llm"]["active_profile"] = "bench";
  config.save_raw_config(data);
  config.load();

  // 100,000 files of 100 bytes in 100 folders.
  const fs::path workspace = home / "workspace";
  const std::string body(100, 'x');
  for (int folder = 0; folder < 100; ++folder) {
    const fs::path dir = workspace / ("d" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < 1000; ++file) {
      std::ofstream(dir / ("f" + std::to_string(file) + ".txt")) << body;
    }
  }

  QMainWindow page;
  page.resize(1200, 800);
  page.show();
  settle(100);

  gui::SettingsPanelHost host;
  host.page = &page;
  host.config = &config;
  host.skills_dir = home / "skills";
  host.workspace_dir = workspace;

  // One opening: from creating the panel to the dialog's first paint, and
  // until the workspace size is shown.
  struct Opening {
    gui::SettingsPanel* panel;
    double open_ms, sizes_ms, gap_ms;
  };
  auto open_panel = [&]() {
    Heartbeat heartbeat;
    FirstPaint first_paint;
    QElapsedTimer clock;
    clock.start();
    auto* panel = new gui::SettingsPanel(host, &page);
    panel->show("");
    if (std::getenv("QUORVAN_BENCH_VERBOSE"))
      std::printf("show() returned after %.2f ms\n", clock.nsecsElapsed() / 1e6);
    panel->dialog()->installEventFilter(&first_paint);
    double open_ms = -1;
    while (open_ms < 0 || panel->cache_flow().size_text(1).empty()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (first_paint.painted && open_ms < 0) {
        open_ms = clock.nsecsElapsed() / 1e6;
        heartbeat.start();  // from here on: the window while the folders are walked
      }
    }
    const double sizes_ms = clock.nsecsElapsed() / 1e6;
    return Opening{panel, open_ms, sizes_ms, heartbeat.stop_ms()};
  };

  // The first opening also loads the texts and the widgets' styles, which
  // the window has done long before in the program.
  Opening first = open_panel();
  report("first opening to first paint", first.open_ms, 100);
  first.panel->dialog()->reject();
  settle(100);
  Opening again = open_panel();
  report("panel open to first paint", again.open_ms, 100);
  report("longest UI task while sizes computed", again.gap_ms, 16);
  if (std::getenv("QUORVAN_BENCH_VERBOSE"))
    std::printf("first opening: longest UI task %.2f ms\n", first.gap_ms);
  std::printf("%-40s %8.2f ms   (%s, background)\n", "workspace size shown after", again.sizes_ms,
              again.panel->cache_flow().size_text(1).c_str());
  gui::SettingsPanel* panel = again.panel;

  const QString shots = qEnvironmentVariable("QUORVAN_BENCH_SHOT");
  if (!shots.isEmpty()) {
    fs::create_directories(shots.toStdString());
    settle(200);
    panel->dialog()->grab().save(shots + "/settings.png");
    panel->dialog()->findChild<QPushButton*>("category_llm")->click();
    settle(200);
    panel->dialog()->grab().save(shots + "/settings_llm.png");
    panel->dialog()->findChild<QPushButton*>("category_raw")->click();
    settle(200);
    panel->dialog()->grab().save(shots + "/settings_raw.png");
    panel->_show_add_profile_dialog();
    settle(200);
    panel->add_profile_dialog()->grab().save(shots + "/settings_add_profile.png");
    panel->add_profile_dialog()->reject();
  }
  panel->dialog()->reject();
  settle(50);
  fs::remove_all(home);
  return 0;
}
