// A JSON-RPC 2.0 client of one MCP server over a Transport: the
// initialisation handshake, ping, tools/list with pagination and tools/call,
// with a time-out on every request. Server notifications are handled here:
// progress goes to the caller of the request it belongs to, log messages to
// the log, and a tools/list_changed makes the next tools() ask again. A
// cancelled request is announced to the server with notifications/cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/tool_result.hpp"
#include "mcp/transport.hpp"

namespace quorvan::mcp {

// The protocol version asked for, and the ones accepted in the answer.
inline constexpr const char* PROTOCOL_VERSION = "2025-11-25";
bool is_supported_protocol_version(const std::string& version);

struct ServerInfo {
  std::string name;
  std::string version;
  std::string protocol_version;
  std::string instructions;
  json capabilities = json::object();
};

struct Progress {
  double progress = 0;
  std::optional<double> total;
  std::string message;
};
using ProgressCallback = std::function<void(const Progress&)>;

// Threads: every public member may be called from any thread; requests run
// concurrently. The transport's threads call back into the client until
// close() returns.
class McpClient {
 public:
  // `secrets` are removed from every text the client logs or raises.
  McpClient(std::string server_name, std::unique_ptr<Transport> transport,
            std::chrono::milliseconds timeout, std::vector<std::string> secrets = {});
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // Starts the transport and performs initialize / notifications/initialized.
  // Throws McpError (McpTimeout, McpDisconnected, McpRemoteError).
  void connect(const CancelToken& cancel = {});
  ServerInfo server_info() const;

  void ping(const CancelToken& cancel = {});
  // Every page of tools/list, cached until the server says the list changed.
  std::vector<ToolInfo> tools(const CancelToken& cancel = {});
  ToolCallResult call_tool(const std::string& name, const json& arguments,
                           const CancelToken& cancel = {}, ProgressCallback on_progress = nullptr);

  // False once the connection ended; close_reason() says why.
  bool connected() const;
  std::string close_reason() const;
  void close();

  // A request and its answer's "result". Throws as connect does.
  json request(const std::string& method, json params, const CancelToken& cancel = {},
               ProgressCallback on_progress = nullptr);
  void notify(const std::string& method, json params);

 private:
  struct Pending {
    bool done = false;
    json result;
    std::optional<std::pair<int, std::string>> error;
    ProgressCallback on_progress;
    std::string progress_token;
    std::chrono::steady_clock::time_point deadline;
  };

  void on_message(const json& message);
  void on_response(const json& message);
  void on_server_request(const json& message);
  void on_notification(const json& message);
  void on_closed(const std::string& reason);
  std::string clean(std::string text) const;

  std::string name_;
  std::unique_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_;
  std::vector<std::string> secrets_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  long long next_id_ = 1;
  std::map<long long, std::shared_ptr<Pending>> pending_;
  bool open_ = false;
  std::string close_reason_;
  std::string protocol_note_;  // the last protocol fault, for time-out messages
  ServerInfo info_;
  std::optional<std::vector<ToolInfo>> tools_;
};

}  // namespace quorvan::mcp
