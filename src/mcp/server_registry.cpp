/*
 * Creates a client for each configured server and keeps one per server alive for the run, starting
 * it on demand and restarting it once. The constructor builds an Entry for every configured name,
 * and entries_ is never resized afterwards, so entry() looks names up without a lock. Each Entry's
 * start_mutex lets one thread at a time start that server, while mutex_ guards client, starts,
 * error and tool_count only briefly. Connecting and closing happen outside mutex_, so status()
 * does not wait for a start or a close. tools(), call() and check_all() all go through client(),
 * and shutdown() or the destructor closes whatever is running.
 */
#include "mcp/server_registry.hpp"

#include <future>

#include "mcp/http_transport.hpp"
#include "mcp/mcp_error.hpp"
#include "mcp/stdio_transport.hpp"
#include "util/logger.hpp"

namespace quorvan::mcp {
namespace {

// A first start and one restart after a crash.
constexpr int kMaxStarts = 2;

}  // namespace

std::string to_string(ServerState state) {
  switch (state) {
    case ServerState::Disabled:
      return "disabled";
    case ServerState::Stopped:
      return "stopped";
    case ServerState::Running:
      return "running";
    case ServerState::Failed:
      return "failed";
  }
  // This is reached only for a value outside the four enumerators, since each case returns.
  return "unknown";
}

std::unique_ptr<McpClient> make_client(const ServerConfig& config) {
  std::unique_ptr<Transport> transport;
  if (config.transport == TransportKind::Stdio) {
    transport = std::make_unique<StdioTransport>(config);
  } else {
    transport = std::make_unique<HttpTransport>(config);
  }
  return std::make_unique<McpClient>(config.name, std::move(transport),
                                     std::chrono::seconds(config.timeout_sec),
                                     config.secret_values());
}

ServerRegistry::ServerRegistry(std::vector<ServerConfig> servers, ClientFactory factory)
    : configs_(std::move(servers)), factory_(std::move(factory)) {
  // Two configs with the same name would share one Entry, while find() returns the first of them.
  for (const auto& c : configs_) entries_[c.name] = std::make_unique<Entry>();
}

ServerRegistry::~ServerRegistry() {
  shutdown();
}

const ServerConfig* ServerRegistry::find(const std::string& name) const {
  for (const auto& c : configs_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

ServerRegistry::Entry* ServerRegistry::entry(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.get();
}

std::vector<ServerStatus> ServerRegistry::status() const {
  std::vector<ServerStatus> out;
  std::lock_guard lock(mutex_);
  for (const auto& c : configs_) {
    const Entry* e = entry(c.name);
    ServerStatus s;
    s.name = c.name;
    s.transport = c.transport;
    s.tool_count = e->tool_count;
    s.error = e->error;
    // The order decides the state. Disabled wins over everything; a connected client is Running; a
    // recorded error or a client that lost its connection is Failed; a server never started is
    // Stopped. For example, an enabled server whose first connect threw has no client but has an
    // error, so it shows Failed.
    if (!c.enabled) {
      s.state = ServerState::Disabled;
    } else if (e->client && e->client->connected()) {
      s.state = ServerState::Running;
    } else if (!e->error.empty() || (e->client && !e->client->connected())) {
      s.state = ServerState::Failed;
      if (s.error.empty() && e->client) s.error = e->client->close_reason();
    } else {
      s.state = ServerState::Stopped;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<McpClient> ServerRegistry::client(const std::string& name,
                                                  const CancelToken& cancel) {
  const ServerConfig* config = find(name);
  if (!config) throw McpError("no MCP server named '" + name + "' is configured");
  if (!config->enabled) throw McpError("MCP server '" + name + "' is disabled");
  Entry* e = entry(name);
  // The lock is held for the whole start, so a second caller waits here and then returns the
  // client the first caller connected, via the connected check below.
  std::lock_guard start_lock(e->start_mutex);
  std::shared_ptr<McpClient> old;
  {
    std::lock_guard lock(mutex_);
    if (e->client && e->client->connected()) return e->client;
    // A dead client is taken out under the lock but closed only after the lock is released, so a
    // slow close does not block status().
    old = std::exchange(e->client, nullptr);
    if (old && e->error.empty()) e->error = old->close_reason();
    // starts counts attempts, failed ones included. The first start makes it 1 and the restart
    // makes it 2, so a third need is refused with the last error; a first start that failed
    // therefore leaves exactly one more try.
    if (e->starts >= kMaxStarts) {
      throw McpError("MCP server '" + name + "' is not available: " +
                     (e->error.empty() ? std::string("it stopped") : e->error) +
                     " (not restarted again)");
    }
    ++e->starts;
  }
  if (old) {
    QLOG_WARNING("MCP server '{}' stopped ({}); starting it again", name, old->close_reason());
    old->close();
  }
  std::shared_ptr<McpClient> fresh = factory_(*config);
  try {
    fresh->connect(cancel);
  } catch (const Cancelled&) {
    fresh->close();
    std::lock_guard lock(mutex_);
    // A cancelled connect gives its attempt back, so cancelling does not use up the restart.
    --e->starts;
    throw;
  } catch (const std::exception& ex) {
    std::string reason = ex.what();
    const std::string closed = fresh->close_reason();
    fresh->close();
    // A program that ended says more than the request that found it gone.
    if (!closed.empty() && reason.find(closed) == std::string::npos &&
        dynamic_cast<const McpDisconnected*>(&ex)) {
      reason = about_server(name, closed);
    }
    std::lock_guard lock(mutex_);
    e->error = reason;
    // The failure is rethrown as a plain McpError, and the reason stays in the entry for status().
    throw McpError(reason);
  }
  std::lock_guard lock(mutex_);
  // A successful start clears the old error, so status() shows Running without a stale reason.
  e->error.clear();
  e->client = fresh;
  return fresh;
}

std::vector<ToolInfo> ServerRegistry::tools(const std::string& name, const CancelToken& cancel) {
  auto c = client(name, cancel);
  std::vector<ToolInfo> list = c->tools(cancel);
  std::lock_guard lock(mutex_);
  // The count is stored only after a successful listing; a failure keeps the previous count.
  entry(name)->tool_count = list.size();
  return list;
}

ToolCallResult ServerRegistry::call(const std::string& server, const std::string& tool,
                                    const json& arguments, const CancelToken& cancel,
                                    ProgressCallback on_progress) {
  auto c = client(server, cancel);
  try {
    return c->call_tool(tool, arguments, cancel, std::move(on_progress));
  } catch (const McpDisconnected&) {
    std::lock_guard lock(mutex_);
    Entry* e = entry(server);
    if (e->error.empty()) e->error = c->close_reason();
    throw;
  }
}

std::vector<ServerStatus> ServerRegistry::check_all(const CancelToken& cancel) {
  std::vector<std::future<void>> checks;
  for (const auto& c : configs_) {
    if (!c.enabled) continue;
    // Each thread captures the name and a copy of the token. Its failures are dropped because what
    // client() recorded shows in status().
    checks.push_back(std::async(std::launch::async, [this, name = c.name, cancel] {
      try {
        tools(name, cancel);
      } catch (const std::exception&) {
        // kept in the status
      }
    }));
  }
  // get() waits for every check before status is read.
  for (auto& c : checks) c.get();
  return status();
}

void ServerRegistry::shutdown() {
  // Clients are collected under the lock and closed after it, since closing can wait on the
  // server. Each entry is left without a client.
  std::vector<std::shared_ptr<McpClient>> clients;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, e] : entries_) {
      if (e->client) clients.push_back(std::exchange(e->client, nullptr));
    }
  }
  for (auto& c : clients) c->close();
}

}  // namespace quorvan::mcp
