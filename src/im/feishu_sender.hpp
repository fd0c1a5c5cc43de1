// One long-lived sender script for all of the bridge's replies, so that a
// reply costs no process start and the SDK client in the script keeps its
// tenant token between replies.
//
// Requests go to the script's standard input as JSON lines
// {"id", "to", "text"}; its answers come back on its standard output as
// {"id", "message_id"} or {"id", "error"}; its standard error carries
// diagnostics only, which are logged. The script is started on the first
// send and started again on the next send after it died.
//
// Threads: send and stop may be called from any thread, concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "im/feishu_scripts.hpp"
#include "util/cancel.hpp"

namespace quorvan::im {

class FeishuSender {
 public:
  explicit FeishuSender(FeishuScriptEnv env);
  ~FeishuSender();
  FeishuSender(const FeishuSender&) = delete;
  FeishuSender& operator=(const FeishuSender&) = delete;

  // Sends `text` (Markdown; the script sends it as rich text) to `to`: an
  // open_id, or a message id ("om_...") to answer in that message's chat.
  // Returns the new message's id. Throws std::runtime_error with the
  // script's reason, or when no answer comes within `timeout`; Cancelled
  // when `cancel` fires first.
  std::string send(const std::string& to, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60),
                   const CancelToken& cancel = {});
  // Ends the script (its process group) and the reading thread; a later
  // send starts it again.
  void stop();
  // How many times the script has been started.
  int starts() const;

 private:
  struct Answer {
    bool done = false;
    std::string message_id;
    std::string error;
  };
  // Starts the script unless it runs (caller holds mutex_); throws when it
  // cannot be started.
  void ensure_started_locked();
  void read_loop(int out_fd, int err_fd, int pid);
  void take_answer(const std::string& line);

  FeishuScriptEnv env_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::mutex write_mutex_;
  int pid_ = -1;
  int in_fd_ = -1;
  bool running_ = false;
  std::thread reader_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Answer> pending_;
  std::string last_problem_;
  int starts_ = 0;
};

}  // namespace quorvan::im
