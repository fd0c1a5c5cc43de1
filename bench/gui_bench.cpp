// Window timings, meant to run under xvfb-run (or QT_QPA_PLATFORM=offscreen):
//   - start-up: from build() to the overlay's first paint, and the longest
//     UI-thread task while the core initialises (a 1 ms heartbeat timer's
//     largest gap);
//   - a chat of 1,000 rows: until the first screen is painted, and the
//     longest UI-thread task while scrolling from top to bottom;
//   - a stored session of 1,000 messages: opening it until its first screen
//     (its newest 100) is painted, the longest UI-thread task while paging
//     back to its first message, and while scrolling through all of it.
// Each figure is printed with its target and the ratio figure / target
// (below 1 meets the target).
#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPixmap>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config_manager.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/controllers/conversation_controller.hpp"
#include "gui/controllers/message_renderer.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/startup_overlay.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "ui_probes.hpp"

namespace fs = std::filesystem;
using quorvan::bench::FirstPaint;
using quorvan::bench::Heartbeat;
using namespace quorvan;

namespace {

void report(const char* name, double value, double target) {
  std::printf("%-34s %8.2f ms   target %6.1f ms   ratio %.2f\n", name, value, target,
              value / target);
}

// A longest-task figure by the wall clock, then by the UI thread's CPU time
// (the two differ when other processes share the cores).
void report_task(const char* name, double wall_ms, const Heartbeat& heartbeat) {
  report(name, wall_ms, 16);
  std::printf("%-34s %8.2f ms   (UI-thread CPU time)\n", "", heartbeat.cpu_ms());
}

std::string sample_text(int i) {
  switch (i % 4) {
    case 0:
      return "A short question number " + std::to_string(i) + "?";
    case 1:
      return "## Answer\n\n- first point\n- second point with `code`\n\n```python\nprint(" +
             std::to_string(i) + ")\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |";
    case 2:
      return "Plain text with **bold** words and *italic* ones, " + std::string(200, 'x');
    default:
      return "中文回答，包含一些较长的内容，用来测试换行和宽度的计算。" + std::to_string(i);
  }
}

// About 20 KB of answer: headings, paragraphs, lists, tables and code.
std::string long_answer() {
  std::string out;
  for (int i = 0; out.size() < 20000; ++i) {
    out += "## Part " + std::to_string(i) +
           "\n\nSome explanation with **bold** text, `inline code` "
           "and a [link](https://example.com). " +
           std::string(120, 'w') + "\n\n";
    out += "- first item\n- second item\n- third item\n\n";
    out +=
        "| name | value | note |\n|---|---|---|\n| a | 1 | x |\n| b | 2 | y |\n| c | 3 | z |\n\n";
    out += "```cpp\nint main() {\n  return " + std::to_string(i) + ";\n}\n```\n\n";
  }
  return out;
}

}  // namespace

// Builds and shows the window and waits until it is initialised; the ms
// from build() to the overlay's first paint. Out of line like scroll_down.
[[gnu::noinline]] static double start_window(gui::QuorvanGUIImproved& window) {
  FirstPaint first_paint;
  bool ready = false;
  const auto connection =
      QObject::connect(&window, &gui::QuorvanGUIImproved::initialized, [&](bool) { ready = true; });
  QElapsedTimer clock;
  clock.start();
  window.build();
  window.startup_overlay->installEventFilter(&first_paint);
  window.page->show();
  double overlay_ms = -1;
  while (!ready) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (first_paint.painted && overlay_ms < 0) overlay_ms = clock.nsecsElapsed() / 1e6;
  }
  QObject::disconnect(connection);
  window.startup_overlay->removeEventFilter(&first_paint);
  return overlay_ms;
}

// Scrolls from the top to the bottom half a page at a time, painting each
// step; the slowest step in ms. Kept out of line so a profiler can single it
// out.
[[gnu::noinline]] static double scroll_down(gui::ChatList& list) {
  QScrollBar* bar = list.verticalScrollBar();
  double worst_step = 0;
  for (int guard = 0; guard < 5000 && bar->value() < bar->maximum(); ++guard) {
    QElapsedTimer step;
    step.start();
    bar->setValue(bar->value() + bar->pageStep() / 2);
    list.viewport()->repaint();
    QCoreApplication::processEvents();
    const double ms = step.nsecsElapsed() / 1e6;
    if (std::getenv("QUORVAN_BENCH_VERBOSE") && ms > 16)
      std::printf("step %d at %d: %.1f ms\n", guard, bar->value(), ms);
    worst_step = std::max(worst_step, ms);
  }
  return worst_step;
}

int main(int argc, char** argv) {
  const fs::path home = quorvan::bench::bench_home("quorvan-gui-bench");
  quorvan::bench::TimedApplication app(argc, argv);

  config::ConfigManager config(home / "quorvan" / "config.json");
  ordered_json data = config.load_user_template();
  data["llm"]["profiles"] = {
      {"bench",
       {{"model", "openai/bench"}, {"api_key", "k"}, {"base_url", "http://127.0.0.1:9/v1"}}}};
  data["llm"]["active_profile"] = "bench";
  data["paths"]["workspace_dir"] = (home / "workspace").string();
  config.save_raw_config(data);
  config.load();
  storage::DatabaseManager db;
  db.init((home / "bench.db").string());
  db.create_tables();

  gui::GuiOptions options;
  options.factories = gui::default_core_factories(&config);
  options.factories.make_session_manager = [&db] {
    return std::make_shared<storage::SessionService>(&db);
  };
  options.config = &config;
  options.db = &db;
  options.exit_process = [](int) {};
  auto window = std::make_unique<gui::QuorvanGUIImproved>(options);

  // Start-up.
  Heartbeat heartbeat;
  heartbeat.start();
  const double overlay_ms = start_window(*window);
  const double init_gap = heartbeat.stop_ms();
  QElapsedTimer clock;
  report("overlay painted after build", overlay_ms, 300);
  // For a look at the window: QUORVAN_BENCH_SHOT=<folder> saves screenshots.
  const QString shots = qEnvironmentVariable("QUORVAN_BENCH_SHOT");
  if (!shots.isEmpty()) window->page->grab().save(shots + "/window_ready.png");
  report_task("longest UI task during start-up", init_gap, heartbeat);

  // 1,000 chat rows.
  std::vector<gui::ChatRow> rows;
  for (int i = 0; i < 1000; ++i) {
    gui::ChatRow row;
    row.text = sample_text(i);
    row.is_user = i % 4 == 0;
    row.timestamp = "2026-01-01T10:00:00";
    rows.push_back(std::move(row));
  }
  FirstPaint list_paint;
  window->chat_list->viewport()->installEventFilter(&list_paint);
  clock.restart();
  window->chat_list->add_rows(std::move(rows));
  // The first screen is there when the delegate has painted rows.
  while (!list_paint.painted || window->chat_list->chat_delegate()->cached() == 0)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  report("1,000 rows: first screen", clock.nsecsElapsed() / 1e6, 100);
  if (!shots.isEmpty()) window->page->grab().save(shots + "/window_rows.png");

  QScrollBar* bar = window->chat_list->verticalScrollBar();
  bar->setValue(0);
  QCoreApplication::processEvents();
  heartbeat.start();
  const double worst_step = scroll_down(*window->chat_list);
  const double scroll_gap = heartbeat.stop_ms();
  report("scrolling: slowest half-page step", worst_step, 16);
  report_task("scrolling: longest UI task", scroll_gap, heartbeat);

  // A stored session of 1,000 messages.
  {
    storage::SessionService sessions(&db);
    storage::ConversationService conversations(&db);
    const std::string id = sessions.create({.title = "bench session"}).id;
    for (int i = 0; i < 1000; ++i) {
      conversations.create({.session_id = id,
                            .role = i % 4 == 0 ? "user" : "assistant",
                            .title = "",
                            .content = sample_text(i)});
    }
    window->_on_new_chat();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    FirstPaint session_paint;
    window->chat_list->viewport()->installEventFilter(&session_paint);
    clock.restart();
    window->_on_select_session(id);
    while (!session_paint.painted || window->chat_list->chat_delegate()->cached() == 0)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    report("stored 1,000: first screen", clock.nsecsElapsed() / 1e6, 100);

    // Paging back as a reader does: half a page up at a time; at the top the
    // 100 messages before arrive.
    gui::ConversationController& controller = *window->conversation_controller;
    heartbeat.start();
    for (int guard = 0; guard < 20000; ++guard) {
      QElapsedTimer step;
      step.start();
      if (bar->value() > 0) {
        bar->setValue(std::max(0, bar->value() - bar->pageStep() / 2));
        window->chat_list->viewport()->repaint();
        QCoreApplication::processEvents();
        if (std::getenv("QUORVAN_BENCH_VERBOSE") && step.nsecsElapsed() > 16000000)
          std::printf("step up at %d: %.1f ms\n", bar->value(), step.nsecsElapsed() / 1e6);
      } else if (controller.loading_older_messages()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (std::getenv("QUORVAN_BENCH_VERBOSE") && step.nsecsElapsed() > 16000000)
          std::printf("while loading: %.1f ms\n", step.nsecsElapsed() / 1e6);
      } else if (!controller.has_older_messages()) {
        break;
      } else {
        // At the top with nothing loading: the list asks on the next turn.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
    }
    report_task("stored 1,000: paging back, longest UI task", heartbeat.stop_ms(), heartbeat);
    std::printf("%-34s %8d rows\n", "stored 1,000: rows after paging", window->chat_list->count());

    bar->setValue(0);
    QCoreApplication::processEvents();
    heartbeat.start();
    for (int guard = 0; guard < 5000 && bar->value() < bar->maximum(); ++guard) {
      bar->setValue(bar->value() + bar->pageStep() / 2);
      window->chat_list->viewport()->repaint();
      QCoreApplication::processEvents();
    }
    report_task("stored 1,000: scrolling, longest UI task", heartbeat.stop_ms(), heartbeat);
  }

  if (!shots.isEmpty()) {
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    window->page->grab().save(shots + "/window_scrolled.png");
  }
  // Streaming: a 20 KB answer at 100 tokens/s (4 characters each); the
  // longest UI task over its last 2 KB, where re-rendering costs most.
  {
    window->chat_list->clear_rows();
    const std::string answer = long_answer();
    gui::MessageRenderer renderer(*window, 0.1);
    renderer.start("question");
    std::size_t at = answer.size() - 2000;
    renderer.on_text_delta(answer.substr(0, at));
    renderer.flush(true);
    QCoreApplication::processEvents();
    QTimer feed;
    feed.setInterval(10);
    QObject::connect(&feed, &QTimer::timeout, [&] {
      if (at >= answer.size()) return;
      QElapsedTimer tick;
      tick.start();
      renderer.on_text_delta(answer.substr(at, 4));
      renderer.flush();
      at += 4;
      if (std::getenv("QUORVAN_BENCH_VERBOSE") && tick.nsecsElapsed() > 16000000)
        std::printf("delta at %zu: %.1f ms\n", at, tick.nsecsElapsed() / 1e6);
    });
    heartbeat.start();
    feed.start();
    while (at < answer.size()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    feed.stop();
    renderer.finalize_text("");
    renderer.flush(true);
    QCoreApplication::processEvents();
    report_task("streaming 20 KB: longest UI task", heartbeat.stop_ms(), heartbeat);
    if (!shots.isEmpty()) window->page->grab().save(shots + "/window_streaming.png");
  }

  window.reset();
  fs::remove_all(home);
  return 0;
}
