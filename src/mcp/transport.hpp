// How JSON-RPC messages travel to and from one server. A transport delivers
// each message the server sends to the client's handler, in order, on a
// thread of its own, and reports once when the connection ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::mcp {

// The largest message accepted from a server; a longer one ends the
// connection with an error.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16u * 1024u * 1024u;

// Threads: start, send and close may be called from any thread; send from
// several at once. The handlers are called on the transport's threads and
// must not call close.
class Transport {
 public:
  using MessageHandler = std::function<void(const json& message)>;
  // Called at most once, with why the connection ended.
  using CloseHandler = std::function<void(const std::string& reason)>;

  virtual ~Transport() = default;

  // Opens the connection (starts the program). Throws McpError when it
  // cannot.
  virtual void start(MessageHandler on_message, CloseHandler on_closed) = 0;
  // Sends one message. A transport whose answers come back on the same
  // exchange (HTTP) may block until that exchange ends, at most until
  // `timeout`. Throws McpDisconnected when the connection is gone, Cancelled
  // when `cancel` fires.
  virtual void send(const json& message, std::chrono::milliseconds timeout,
                    const CancelToken& cancel) = 0;
  // Ends the connection; no handler is called after it returns.
  virtual void close() = 0;
  // The protocol version agreed at initialisation (sent with every later
  // HTTP request).
  virtual void set_protocol_version(const std::string& /*version*/) {}
};

}  // namespace quorvan::mcp
