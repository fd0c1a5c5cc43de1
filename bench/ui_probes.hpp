// Probes the window benches share: the longest task the UI thread ran (the
// largest gap between ticks of a 1 ms timer) and a widget's first paint.
#pragma once

#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <algorithm>

namespace quorvan::bench {

class Heartbeat {
 public:
  Heartbeat() {
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0) max_gap_ = std::max(max_gap_, now - last_);
      last_ = now;
    });
  }
  void start() {
    clock_.start();
    last_ = -1;
    max_gap_ = 0;
    timer_.start();
  }
  double stop_ms() {
    timer_.stop();
    return max_gap_ / 1e6;
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  qint64 max_gap_ = 0;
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

}  // namespace quorvan::bench
