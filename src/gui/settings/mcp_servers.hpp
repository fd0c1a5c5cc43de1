// What the MCP page of the settings shows and saves, apart from its widgets:
// the configured servers (`mcp.servers.<name>`) as rows with their secrets
// masked, the configuration object of a server entered in the page's form,
// and the connection test (start the server, list its tools, end it).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mcp/server_config.hpp"
#include "mcp/tool_result.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::gui {

// One configured server as the page lists it.
struct McpServerRow {
  std::string name;
  bool http = false;
  bool enabled = true;
  // The command and its arguments, or the URL without user information.
  std::string target;
  // "NAME=********" for each environment variable, "Name: ********" for
  // each header: names shown, values never.
  std::vector<std::string> masked;
  ordered_json object;  // the server's configuration object
};

// The servers under "mcp.servers" of a configuration mapping (the file's), in
// file order (entries that are not objects are left out).
std::vector<McpServerRow> mcp_server_rows(const ordered_json& snapshot);

// A server as entered in the page's form.
struct McpServerForm {
  std::string name;
  bool http = false;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::string url;
  std::map<std::string, std::string> headers;
};

// The arguments of a multi-line field: one per line, blank lines left out.
std::vector<std::string> split_lines(const std::string& text);

// The configuration object of `form` (only the fields its transport takes;
// enabled). Throws std::invalid_argument with the message to show when the
// name or a required field is missing or malformed, or when `taken` holds
// the name already. The configuration's schema checks the rest on saving.
ordered_json mcp_server_object(const McpServerForm& form, const std::vector<std::string>& taken);

// Starts the server (enabled or not), lists its tools and ends it. Throws
// mcp::McpError with the reason (environment and header values removed).
// Runs for at most the server's time-out; blocks: call it off the UI thread.
std::vector<mcp::ToolInfo> test_mcp_server(mcp::ServerConfig config,
                                           const CancelToken& cancel = {});

// "3 tools: a, b, c" (in the current language).
std::string mcp_tools_summary(const std::vector<mcp::ToolInfo>& tools);

}  // namespace quorvan::gui
