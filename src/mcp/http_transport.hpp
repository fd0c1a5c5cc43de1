// A streamable-HTTP server: every message is POSTed with "Accept:
// application/json, text/event-stream" and answered as one JSON body or as
// an SSE stream; the session id the server hands out is sent with every
// later request; a GET stream carries what the server sends on its own; a
// stream cut before the answer arrived is resumed with Last-Event-ID after
// the server's retry delay; DELETE ends the session on close.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/server_config.hpp"
#include "mcp/transport.hpp"

namespace quorvan::mcp {

class SseReader;

class HttpTransport : public Transport {
 public:
  explicit HttpTransport(ServerConfig config);
  ~HttpTransport() override;

  void start(MessageHandler on_message, CloseHandler on_closed) override;
  void send(const json& message, std::chrono::milliseconds timeout,
            const CancelToken& cancel) override;
  void close() override;
  void set_protocol_version(const std::string& version) override;

  std::string session_id() const;
  // How many times a cut stream was resumed (for tests and `doctor`).
  int resumptions() const { return resumptions_.load(); }

 private:
  struct Exchange;
  // Reads one response body as JSON or SSE into `exchange`.
  void post(const json& message, Exchange& exchange, std::chrono::milliseconds timeout,
            const CancelToken& cancel);
  // GET with Last-Event-ID until the answer of `exchange` arrived.
  void resume(Exchange& exchange, std::chrono::steady_clock::time_point deadline,
              const CancelToken& cancel);
  void listen();
  void deliver(const std::string& data, Exchange* exchange);

  ServerConfig config_;
  MessageHandler on_message_;
  CloseHandler on_closed_;
  mutable std::mutex mutex_;  // session_id_, protocol_version_, closed_
  std::string session_id_;
  std::string protocol_version_;
  bool closed_ = false;
  CancelSource stop_;
  std::thread listener_;
  std::atomic<int> resumptions_{0};
};

}  // namespace quorvan::mcp
