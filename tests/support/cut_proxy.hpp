// A TCP proxy on 127.0.0.1 in front of a local HTTP server that drops one
// response stream: the first response to a request whose bytes hold
// `marker` is cut (both connections closed) after `events` Server-Sent
// Events of it were passed on (0: before any byte of it). Everything else
// passes through unchanged, so a client can resume afterwards.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvan::testing {

class CutProxy {
 public:
  CutProxy(int upstream_port, std::string marker, int events);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  int port() const { return port_; }
  // How many streams were cut (0 or 1).
  int cuts() const { return cuts_.load(); }
  // Whether any request that passed held `text` (a header, a method).
  bool saw_request_text(const std::string& text) const;

 private:
  void accept_loop();
  void pump(int client);

  int upstream_port_;
  std::string marker_;
  int events_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::atomic<bool> armed_{false};
  mutable std::mutex mutex_;
  std::string requests_;  // every request byte, for saw_request_text
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace quorvan::testing
