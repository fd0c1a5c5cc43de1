// The mcp room owns the Model Context Protocol client: the configured
// servers, the JSON-RPC client over standard streams and streamable HTTP, and
// the registry that starts servers on first use and ends them with the
// program. It may use util, storage, config, prompts and policy.
//
// Failures raised inside the room. Their messages name the server and one
// cause; they never carry the server's environment or header values.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvan::mcp {

// Any failure of a server or of the protocol.
class McpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server did not answer a request in time.
class McpTimeout : public McpError {
 public:
  using McpError::McpError;
};

// The connection is gone: the process exited, a stream was cut beyond
// resumption, or the server misbehaved so that the client closed it.
class McpDisconnected : public McpError {
 public:
  using McpError::McpError;
};

// The server answered a request with a JSON-RPC error object.
class McpRemoteError : public McpError {
 public:
  McpRemoteError(int code, const std::string& message) : McpError(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// "MCP server '<name>' <text>", unless `text` already starts so.
inline std::string about_server(const std::string& name, const std::string& text) {
  const std::string prefix = "MCP server '" + name + "' ";
  return text.rfind(prefix, 0) == 0 ? text : prefix + text;
}

}  // namespace quorvan::mcp
