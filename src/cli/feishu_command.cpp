#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "cli/commands.hpp"
#include "cli/terminal.hpp"
#include "config/config_manager.hpp"
#include "im/bridge_runner.hpp"
#include "im/feishu_send.hpp"
#include "util/logger.hpp"

namespace quorvan::cli {

namespace {

// Turns SIGINT and SIGTERM into a cancellation: the signals are blocked in
// every thread and a waiter thread fires the source when one arrives. After
// that, a second signal ends the process at once, and so does the stop not
// being over within kStopLimit.
class SignalStop {
 public:
  static constexpr int kStopLimitMs = 2000;

  SignalStop() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    waiter_ = std::thread([this] { wait(); });
  }
  ~SignalStop() {
    done_ = true;
    pthread_kill(waiter_.native_handle(), SIGTERM);  // wakes the waiter
    waiter_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  CancelToken token() const { return source_.token(); }

 private:
  void wait() {
    int signal = 0;
    sigwait(&set_, &signal);
    if (done_) return;
    source_.cancel();
    const timespec limit{kStopLimitMs / 1000, (kStopLimitMs % 1000) * 1000000L};
    siginfo_t info{};
    const int second = sigtimedwait(&set_, &info, &limit);
    if (done_) return;
    if (second > 0) {
      QLOG_WARNING("[feishu-bridge] second stop signal: exiting at once");
    } else {
      QLOG_ERROR("[feishu-bridge] the bridge did not stop within {} ms: exiting", kStopLimitMs);
    }
    flush_logger();
    std::_Exit(130);
  }

  sigset_t set_{};
  sigset_t previous_{};
  CancelSource source_;
  std::atomic<bool> done_{false};
  std::thread waiter_;
};

}  // namespace

void register_feishu_command(CLI::App& app, int& exit_code, const CliWiring& wiring) {
  auto* cmd =
      app.add_subcommand("feishu", "Run the Feishu bridge in the foreground (Ctrl+C stops it)");
  auto* send = cmd->add_subcommand(
      "send",
      "Send a text message through the Feishu app (the text from --text or standard input)");
  static std::string send_to;
  static std::string send_text;
  send->add_option("--to", send_to, "the recipient's open_id (ou_...), a chat id or a message id")
      ->required();
  send->add_option("--text", send_text, "the text; read from standard input when absent");
  send->callback([&exit_code, send] {
    std::string text = send_text;
    if (send->count("--text") == 0) {
      std::ostringstream input;
      input << std::cin.rdbuf();
      text = input.str();
    }
    // The configuration only: no start-up sequence (no bridge, no skill
    // synchronisation) for one message.
    ordered_json raw = ordered_json::object();
    try {
      g_config.load();
      raw = g_config.get_raw_config();
    } catch (const std::exception& e) {
      QLOG_WARNING("quorvan feishu send: the configuration could not be read: {}", e.what());
    }
    exit_code = im::feishu_send_command(raw, send_to, text, std::cout, std::cerr);
  });
  cmd->callback([&exit_code, &wiring, cmd, send] {
    if (cmd->got_subcommand(send)) return;
    // Before start-up, so that every thread it starts inherits the blocked
    // signals and Ctrl+C reaches only the waiter.
    SignalStop stop;
    try {
      ensure_bootstrapped(wiring);
    } catch (const StartupFailed&) {
      exit_code = 1;
      return;
    }
    if (!wiring.bridge_agent) {
      std::cerr << "quorvan feishu: the agent is not available in this build\n";
      exit_code = 2;
      return;
    }
    exit_code = im::feishu_bridge_command(wiring.bridge_agent, std::cout, std::cerr, stop.token(),
                                          colour_enabled(STDOUT_FILENO));
  });
}

}  // namespace quorvan::cli
