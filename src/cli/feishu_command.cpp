#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "cli/commands.hpp"
#include "cli/terminal.hpp"
#include "im/bridge_runner.hpp"

namespace quorvan::cli {

namespace {

// Turns SIGINT and SIGTERM into a cancellation: the signals are blocked in
// every thread and a waiter thread fires the source when one arrives.
class SignalStop {
 public:
  SignalStop() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    waiter_ = std::thread([this] {
      int signal = 0;
      sigwait(&set_, &signal);
      source_.cancel();
    });
  }
  ~SignalStop() {
    if (!source_.cancelled()) pthread_kill(waiter_.native_handle(), SIGTERM);  // wakes the waiter
    waiter_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  CancelToken token() const { return source_.token(); }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  CancelSource source_;
  std::thread waiter_;
};

}  // namespace

void register_feishu_command(CLI::App& app, int& exit_code, const CliWiring& wiring) {
  auto* cmd =
      app.add_subcommand("feishu", "Run the Feishu bridge in the foreground (Ctrl+C stops it)");
  cmd->callback([&exit_code, &wiring] {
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
