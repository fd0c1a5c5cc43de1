// A one-line activity indicator on a terminal: "<frame> <label> <n>s",
// redrawn in place by a thread of its own. Whoever writes to the terminal
// calls clear() first, so the line never mixes with other output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace quorvan::cli {

class Spinner {
 public:
  // Draws on `fd` when `enabled`; a disabled spinner does nothing.
  Spinner(int fd, bool enabled);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Shows `label` (and keeps counting seconds from the first show).
  void show(const std::string& label);
  // Removes the line and stops drawing until the next show().
  void clear();

  // The line drawn for `frame` after `seconds`.
  static std::string line(std::size_t frame, const std::string& label, long seconds);

 private:
  void loop();
  void erase_locked();

  int fd_;
  bool enabled_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string label_;
  bool visible_ = false;  // wanted on screen
  bool drawn_ = false;    // currently on screen
  bool stop_ = false;
  bool started_clock_ = false;
  std::chrono::steady_clock::time_point start_;
  std::thread thread_;
};

}  // namespace quorvan::cli
