// The configured servers of one program run: each is started on first use
// (its tools listed or one called), stays up while the registry lives, is
// started again once after it crashed, and ends with the registry. A server
// that fails keeps its error for `mcp list` and the failed tool result; the
// others carry on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/server_config.hpp"

namespace quorvan::mcp {

enum class ServerState { Disabled, Stopped, Running, Failed };
std::string to_string(ServerState state);

struct ServerStatus {
  std::string name;
  TransportKind transport = TransportKind::Stdio;
  ServerState state = ServerState::Stopped;
  std::optional<std::size_t> tool_count;  // known once listed
  std::string error;                      // why it failed (secrets removed)
};

// Makes the client of one server (not yet connected); the default speaks
// stdio or streamable HTTP as configured.
using ClientFactory = std::function<std::unique_ptr<McpClient>(const ServerConfig&)>;
std::unique_ptr<McpClient> make_client(const ServerConfig& config);

// Threads: every member may be called from any thread; calls to one server
// run concurrently once it is up, and one thread starts it.
class ServerRegistry {
 public:
  explicit ServerRegistry(std::vector<ServerConfig> servers, ClientFactory factory = make_client);
  ~ServerRegistry();
  ServerRegistry(const ServerRegistry&) = delete;
  ServerRegistry& operator=(const ServerRegistry&) = delete;

  const std::vector<ServerConfig>& servers() const { return configs_; }
  const ServerConfig* find(const std::string& name) const;
  std::vector<ServerStatus> status() const;

  // The server's client, started (or started again after a crash) when
  // needed. Throws McpError with the reason when it cannot be had: disabled,
  // unknown, failed to start, or crashed after its one restart.
  std::shared_ptr<McpClient> client(const std::string& name, const CancelToken& cancel = {});
  std::vector<ToolInfo> tools(const std::string& name, const CancelToken& cancel = {});
  ToolCallResult call(const std::string& server, const std::string& tool, const json& arguments,
                      const CancelToken& cancel = {}, ProgressCallback on_progress = nullptr);

  // Starts every enabled server and lists its tools, all at once (each on a
  // thread of its own), and returns the status afterwards: what `mcp list`
  // and `doctor` show.
  std::vector<ServerStatus> check_all(const CancelToken& cancel = {});

  // Ends every server.
  void shutdown();

 private:
  struct Entry {
    std::mutex start_mutex;  // one start at a time
    std::shared_ptr<McpClient> client;
    int starts = 0;
    std::string error;
    std::optional<std::size_t> tool_count;
  };
  Entry* entry(const std::string& name) const;

  std::vector<ServerConfig> configs_;
  ClientFactory factory_;
  mutable std::mutex mutex_;  // the entries' client, error and tool_count
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace quorvan::mcp
