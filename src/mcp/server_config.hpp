// The configured MCP servers (`mcp.servers.<name>` of config.json): a program
// spoken to over its standard streams, or a streamable-HTTP endpoint.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::mcp {

enum class TransportKind { Stdio, Http };

struct ServerConfig {
  std::string name;
  TransportKind transport = TransportKind::Stdio;
  // stdio
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the program's environment
  std::optional<std::string> cwd;
  // Folders the program may read and write beyond the defaults; writable
  // defaults to the workspace.
  std::vector<std::string> readable_dirs;
  std::vector<std::string> writable_dirs;
  // streamable HTTP
  std::string url;
  std::map<std::string, std::string> headers;

  bool enabled = true;
  int timeout_sec = 60;  // every request's limit

  // The values that must never reach a log or a record: env and header
  // values (the names stay visible).
  std::vector<std::string> secret_values() const;
};

inline constexpr int DEFAULT_TIMEOUT_SEC = 60;

// One server from its configuration object; throws McpError naming the
// server and the problem (the schema has already refused most of them).
ServerConfig server_from_json(const std::string& name, const ordered_json& value);

// The servers of a configuration mapping's "mcp.servers" (enabled or not),
// in file order; a broken entry is skipped with a logged warning.
std::vector<ServerConfig> servers_from_config(const ordered_json& config);

// The servers of the user's configuration file (none when it cannot be read).
std::vector<ServerConfig> configured_servers();

// Whether `text` is an http(s) URL (an ad-hoc streamable-HTTP server).
bool is_server_url(const std::string& text);

// An ad-hoc server for a URL given by hand ("quorvan mcp tools <url>").
ServerConfig server_from_url(const std::string& url);

// `text` with every occurrence of each of `secrets` (of four characters or
// more) replaced by "********".
std::string scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace quorvan::mcp
