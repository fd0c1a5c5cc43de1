// A server run as a child program: newline-delimited JSON-RPC messages on its
// standard input and output, its standard error to the log. The program runs
// in a process group of its own, confined like every program started for a
// model (Landlock: read the system, the home folder without credentials and
// the server's own package; write the workspace or the server's
// `writable_dirs`), and ends with the transport.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/server_config.hpp"
#include "mcp/transport.hpp"

namespace quorvan::policy {
class Confinement;
}

namespace quorvan::mcp {

class StdioTransport : public Transport {
 public:
  explicit StdioTransport(ServerConfig config);
  ~StdioTransport() override;

  void start(MessageHandler on_message, CloseHandler on_closed) override;
  void send(const json& message, std::chrono::milliseconds timeout,
            const CancelToken& cancel) override;
  void close() override;

  // The last lines the program wrote to its standard error (secrets removed),
  // for error messages.
  std::string recent_stderr() const;
  int pid() const;

 private:
  void read_stdout();
  void read_stderr();
  // Ends the program (when still running) and reports `reason` once.
  void finish(const std::string& reason);

  ServerConfig config_;
  std::unique_ptr<policy::Confinement> confinement_;
  std::string temp_dir_;
  MessageHandler on_message_;
  CloseHandler on_closed_;
  mutable std::mutex mutex_;  // pid_, stdin_fd_, closed_, stderr_tail_
  std::mutex write_mutex_;    // one message written at a time
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool reported_ = false;
  bool closing_ = false;
  std::deque<std::string> stderr_tail_;
  std::thread out_thread_;
  std::thread err_thread_;
};

}  // namespace quorvan::mcp
