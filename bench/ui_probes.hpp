// Probes the window benches share: the longest task the UI thread ran (the
// largest gap between ticks of a 1 ms timer, by the wall clock and by the
// thread's CPU time) and a widget's first paint.
#pragma once

#include <unistd.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace quorvan::bench {

class Heartbeat {
 public:
  Heartbeat() {
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      const qint64 cpu = thread_cpu_ns();
      if (last_ >= 0) {
        max_gap_ = std::max(max_gap_, now - last_);
        max_cpu_gap_ = std::max(max_cpu_gap_, cpu - last_cpu_);
      }
      last_ = now;
      last_cpu_ = cpu;
    });
  }
  void start() {
    clock_.start();
    last_ = -1;
    max_gap_ = 0;
    max_cpu_gap_ = 0;
    timer_.start();
  }
  // The longest gap by the wall clock.
  double stop_ms() {
    timer_.stop();
    return max_gap_ / 1e6;
  }
  // The most CPU time the UI thread spent between two ticks (after stop):
  // the longest task without the time other processes took the core, which
  // keeps its meaning on a busy machine.
  double cpu_ms() const { return max_cpu_gap_ / 1e6; }

  // The calling thread's CPU time in ns.
  static qint64 thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  qint64 last_cpu_ = 0;
  qint64 max_gap_ = 0;
  qint64 max_cpu_gap_ = 0;
};

// Install as an event filter; `painted` turns true at the first paint.
class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return false;
  }
  bool painted = false;
};

// The benches' application. With QUORVAN_BENCH_VERBOSE set it prints every
// event delivery that took 5 ms or more (or the number of ms the variable
// holds) with its receiver's class and name, the event type and the nesting
// depth, which points at the task behind a long gap.
class TimedApplication : public QApplication {
 public:
  TimedApplication(int& argc, char** argv)
      : QApplication(argc, argv), verbose_(std::getenv("QUORVAN_BENCH_VERBOSE") != nullptr) {
    const double ms = verbose_ ? std::atof(std::getenv("QUORVAN_BENCH_VERBOSE")) : 0;
    if (ms > 0) threshold_ms_ = ms;
  }

  bool notify(QObject* receiver, QEvent* event) override {
    if (!verbose_) return QApplication::notify(receiver, event);
    const int type = event->type();
    QElapsedTimer clock;
    clock.start();
    const qint64 cpu = Heartbeat::thread_cpu_ns();
    ++depth_;
    const bool result = QApplication::notify(receiver, event);
    --depth_;
    const double ms = clock.nsecsElapsed() / 1e6;
    if (ms >= threshold_ms_)
      std::printf("  slow event %6.1f ms (CPU %6.1f) depth %d type %d %s '%s'\n", ms,
                  (Heartbeat::thread_cpu_ns() - cpu) / 1e6, depth_, type,
                  receiver->metaObject()->className(), qPrintable(receiver->objectName()));
    return result;
  }

 private:
  bool verbose_;
  double threshold_ms_ = 5;
  int depth_ = 0;
};

// Before the application exists: picks the offscreen platform when no
// display is set and points HOME at a fresh folder named after the bench
// (the caller removes it).
inline std::filesystem::path bench_home(const std::string& name) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  const auto home =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  return home;
}

}  // namespace quorvan::bench
