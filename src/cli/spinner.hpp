// A one-line activity indicator on a terminal: "<frame> <label> <n>s",
// redrawn in place by a thread of its own. Whoever writes to the terminal
// calls clear() first, so the line never mixes with other output; log lines
// written to the console make way for it by themselves (console_line.hpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "util/console_line.hpp"

namespace quorvan::cli {

class Spinner : public ConsoleLine {
 public:
  // Draws on `fd` when `enabled`; a disabled spinner does nothing. With
  // `escapes` the line is dimmed and erased with escape codes; without, it is
  // plain text erased by overwriting it with blanks (for NO_COLOR).
  Spinner(int fd, bool enabled, bool escapes = true);
  ~Spinner() override;
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Shows `label` (and keeps counting seconds from the first show).
  void show(const std::string& label);
  // Removes the line and stops drawing until the next show().
  void clear();
  // ConsoleLine: erased while a log line is written, then drawn again.
  void hide() override;
  void restore() override;

  // For a signal handler that ends the process (async-signal-safe): erases
  // the line a spinner has on screen and stops every spinner from drawing.
  static void erase_for_exit() noexcept;

  // The line drawn for `frame` after `seconds`.
  static std::string line(std::size_t frame, const std::string& label, long seconds);

 private:
  void loop();
  void erase_locked();

  int fd_;
  bool enabled_;
  bool escapes_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string label_;
  bool visible_ = false;  // wanted on screen
  bool paused_ = false;   // hidden for a log line
  bool drawn_ = false;    // currently on screen
  std::size_t drawn_columns_ = 0;
  bool stop_ = false;
  bool started_clock_ = false;
  std::chrono::steady_clock::time_point start_;
  std::thread thread_;
};

}  // namespace quorvan::cli
