/*
 * Turns the configuration's mcp.servers mapping into display rows with secrets masked, turns a
 * filled-in form back into a server configuration object after checking it, and runs a one-off
 * connection test. Rows and forms are separate paths: mcp_server_rows only reads a snapshot, while
 * mcp_server_object builds a new entry and rejects bad input by throwing std::invalid_argument
 * with a localised message. split_lines prepares the multi-line form fields. test_mcp_server
 * blocks while it starts the server through a registry of its own, and mcp_tools_summary formats
 * that test's result.
 */
#include "gui/settings/mcp_servers.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "config/masking.hpp"
#include "gui/i18n/i18n.hpp"
#include "mcp/server_registry.hpp"
#include "util/text.hpp"

namespace quorvan::gui {

namespace {

// Returns the string at `key`, or `fallback` when the key is absent or holds a non-string such as
// a number or null.
std::string string_or(const ordered_json& object, const char* key, const std::string& fallback) {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                         : fallback;
}

// The names of a string map, each with its value hidden.
void add_masked(const ordered_json& object, const char* key, const char* joiner,
                std::vector<std::string>& out) {
  // A missing or non-object map adds nothing, so a row can have no masked entries.
  if (!object.contains(key) || !object[key].is_object()) return;
  for (const auto& [name, value] : object[key].items()) {
    (void)value;
    // Only the name is used and each value becomes the same mask, e.g. headers {"Authorization":
    // ...} give "Authorization: " followed by the mask.
    out.push_back(name + joiner + config::MASKED_VALUE);
  }
}

std::string trimmed(const std::string& text) {
  return strip_whitespace(text);
}

}  // namespace

std::vector<McpServerRow> mcp_server_rows(const ordered_json& snapshot) {
  std::vector<McpServerRow> rows;
  // Each missing level (no mcp object, no servers object) yields an empty list rather than an
  // error.
  if (!snapshot.contains("mcp") || !snapshot["mcp"].is_object()) return rows;
  const ordered_json& mcp = snapshot["mcp"];
  if (!mcp.contains("servers") || !mcp["servers"].is_object()) return rows;
  // items() follows insertion order on an ordered_json, so rows appear in the order the file lists
  // them.
  for (const auto& [name, server] : mcp["servers"].items()) {
    if (!server.is_object()) continue;
    McpServerRow row;
    row.name = name;
    row.object = server;
    // The transport is chosen by the presence of "url" alone, whatever its type; string_or then
    // reads a non-string url as empty.
    row.http = server.contains("url");
    // A server is enabled unless "enabled" is the boolean false: a missing or non-boolean value
    // counts as enabled.
    row.enabled = !server.contains("enabled") || !server["enabled"].is_boolean() ||
                  server["enabled"].get<bool>();
    if (row.http) {
      row.target = config::strip_url_userinfo(string_or(server, "url", ""));
      add_masked(server, "headers", ": ", row.masked);
    } else {
      // The target is the command followed by each string argument, space separated, with
      // non-string arguments dropped, e.g. command "npx" with args ["-y", 3, "srv"] gives "npx -y
      // srv".
      row.target = string_or(server, "command", "");
      if (server.contains("args") && server["args"].is_array()) {
        for (const auto& arg : server["args"])
          if (arg.is_string()) row.target += " " + arg.get<std::string>();
      }
      // An argument may carry a credential in a URL.
      row.target = config::strip_url_userinfo(row.target);
      add_masked(server, "env", "=", row.masked);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!trimmed(line).empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

ordered_json mcp_server_object(const McpServerForm& form, const std::vector<std::string>& taken) {
  static const std::regex name_pattern("[A-Za-z0-9_-]{1,64}");
  // The name is checked after trimming, so "  tools " is matched against the pattern and `taken`
  // as "tools", and it is stored that way.
  const std::string name = trimmed(form.name);
  if (name.empty())
    throw std::invalid_argument(t("settings_panel.mcp.name_required", "Give the server a name"));
  if (!std::regex_match(name, name_pattern))
    throw std::invalid_argument(t("settings_panel.mcp.name_invalid",
                                  "A server name is 1 to 64 letters, digits, '-' or '_'"));
  if (std::find(taken.begin(), taken.end(), name) != taken.end())
    throw std::invalid_argument(t("settings_panel.mcp.name_taken", std::nullopt, {{"name", name}}));

  ordered_json object = ordered_json::object();
  // Builds an object from a form map: keys are trimmed, values kept as typed. A key that trims to
  // empty throws, and when two keys trim to the same name the one later in std::map order wins.
  auto strings = [](const std::map<std::string, std::string>& values, const std::string& what) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, value] : values) {
      if (trimmed(key).empty())
        throw std::invalid_argument(
            t("settings_panel.mcp.entry_unnamed", std::nullopt, {{"what", what}}));
      out[trimmed(key)] = value;
    }
    return out;
  };
  if (form.http) {
    const std::string url = trimmed(form.url);
    // Only the trimmed URL is checked and stored; on this transport the form's command, args, env
    // and cwd are ignored.
    if (!mcp::is_server_url(url))
      throw std::invalid_argument(
          t("settings_panel.mcp.url_required", "Enter the server's http:// or https:// URL"));
    object["url"] = url;
    if (!form.headers.empty()) object["headers"] = strings(form.headers, "header");
  } else {
    const std::string command = trimmed(form.command);
    if (command.empty())
      throw std::invalid_argument(
          t("settings_panel.mcp.command_required", "Enter the command that starts the server"));
    object["command"] = command;
    ordered_json args = ordered_json::array();
    // Arguments are copied verbatim, and "args" is written only when there is at least one.
    for (const auto& arg : form.args) args.push_back(arg);
    if (!args.empty()) object["args"] = args;
    if (!form.env.empty()) object["env"] = strings(form.env, "env");
    // A blank working directory is left out rather than stored as an empty string.
    if (!trimmed(form.cwd).empty()) object["cwd"] = trimmed(form.cwd);
  }
  // A newly entered server always starts enabled.
  object["enabled"] = true;
  return object;
}

std::vector<mcp::ToolInfo> test_mcp_server(mcp::ServerConfig config, const CancelToken& cancel) {
  // Forced on so the registry starts it even when the configuration has it disabled; the name is
  // copied first because config is then moved into the registry.
  config.enabled = true;
  const std::string name = config.name;
  // The registry is local to this call, so the server it starts belongs only to this test.
  mcp::ServerRegistry registry({std::move(config)});
  return registry.tools(name, cancel);
}

std::string mcp_tools_summary(const std::vector<mcp::ToolInfo>& tools) {
  std::string names;
  // Names are joined with ", ", e.g. tools a and b give "a, b". The count also goes to tp so the
  // message can take its plural form.
  for (const auto& tool : tools) names += (names.empty() ? "" : ", ") + tool.name;
  return tp("settings_panel.mcp.tools", static_cast<long long>(tools.size()),
            {{"count", std::to_string(tools.size())}, {"names", names}});
}

}  // namespace quorvan::gui
