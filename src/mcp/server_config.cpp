/*
 * Turns the `mcp.servers` section of the configuration into ServerConfig values, and holds the URL
 * check and secret masking that the rest of the mcp room shares. server_from_json validates one
 * entry and throws McpError with a dotted key path such as mcp.servers.<name>.args.
 * servers_from_config walks the section and turns each such throw into a logged skip.
 * configured_servers wraps that around the user's file, so any read failure yields no servers.
 * scrub masks the values that secret_values collects, and callers apply it to text before it is
 * logged or shown.
 */
#include "mcp/server_config.hpp"

#include "config/config_manager.hpp"
#include "config/masking.hpp"
#include "mcp/mcp_error.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace quorvan::mcp {
namespace {

// An absent or null key gives an empty list. Any other non-array value, or any non-string element,
// throws with the key named, so one bad element rejects the whole server rather than being
// dropped.
std::vector<std::string> string_list(const std::string& name, const ordered_json& value,
                                     const char* key) {
  std::vector<std::string> out;
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return out;
  if (!it->is_array()) throw McpError("mcp.servers." + name + "." + key + ": expected a list");
  for (const auto& item : *it) {
    if (!item.is_string()) {
      throw McpError("mcp.servers." + name + "." + key + ": expected a list of texts");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Follows the same rules as string_list, for an object of texts; the error names the offending
// member, e.g. mcp.servers.git.env.PORT when PORT holds the number 8080.
std::map<std::string, std::string> string_map(const std::string& name, const ordered_json& value,
                                              const char* key) {
  std::map<std::string, std::string> out;
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return out;
  if (!it->is_object()) throw McpError("mcp.servers." + name + "." + key + ": expected an object");
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) {
      throw McpError("mcp.servers." + name + "." + key + "." + k + ": expected a text");
    }
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

// Only values go in, so scrub masks a token inside an Authorization header but leaves the word
// Authorization readable.
std::vector<std::string> ServerConfig::secret_values() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(v);
  for (const auto& [k, v] : headers) out.push_back(v);
  return out;
}

ServerConfig server_from_json(const std::string& name, const ordered_json& value) {
  if (!value.is_object()) throw McpError("mcp.servers." + name + ": expected an object");
  ServerConfig s;
  s.name = name;
  const bool has_command = value.contains("command") && value["command"].is_string();
  const bool has_url = value.contains("url") && value["url"].is_string();
  // Both keys present, or neither present, land here.
  if (has_command == has_url) {
    throw McpError("mcp.servers." + name + ": give either \"command\" (a program) or \"url\"");
  }
  if (has_command) {
    s.transport = TransportKind::Stdio;
    s.command = value["command"].get<std::string>();
    if (strip_whitespace(s.command).empty()) {
      throw McpError("mcp.servers." + name + ".command: empty");
    }
    s.args = string_list(name, value, "args");
    s.env = string_map(name, value, "env");
    // A non-string cwd is ignored and stays unset, whereas a bad args or env throws.
    if (value.contains("cwd") && value["cwd"].is_string()) s.cwd = value["cwd"].get<std::string>();
    s.readable_dirs = string_list(name, value, "readable_dirs");
    s.writable_dirs = string_list(name, value, "writable_dirs");
  } else {
    s.transport = TransportKind::Http;
    s.url = value["url"].get<std::string>();
    if (!is_server_url(s.url)) {
      throw McpError("mcp.servers." + name + ".url: not an http(s) URL");
    }
    s.headers = string_map(name, value, "headers");
  }
  // A non-boolean enabled or a non-integer timeout_sec is ignored, and the defaults (enabled, 60
  // seconds) stay.
  if (auto it = value.find("enabled"); it != value.end() && it->is_boolean()) {
    s.enabled = it->get<bool>();
  }
  if (auto it = value.find("timeout_sec"); it != value.end() && it->is_number_integer()) {
    const auto t = it->get<long long>();
    // The range is checked as long long before narrowing, so a value such as 10^12 is refused
    // instead of wrapping into the int range.
    if (t < 1 || t > 3600) throw McpError("mcp.servers." + name + ".timeout_sec: 1 to 3600");
    s.timeout_sec = static_cast<int>(t);
  }
  return s;
}

std::vector<ServerConfig> servers_from_config(const ordered_json& config) {
  std::vector<ServerConfig> out;
  // Each missing or non-object level, from the root down to servers, gives an empty list rather
  // than an error.
  if (!config.is_object()) return out;
  auto mcp = config.find("mcp");
  if (mcp == config.end() || !mcp->is_object()) return out;
  auto servers = mcp->find("servers");
  if (servers == mcp->end() || !servers->is_object()) return out;
  for (const auto& [name, value] : servers->items()) {
    // Only McpError is caught, so a bad entry costs just that entry and the rest still load in
    // file order.
    try {
      out.push_back(server_from_json(name, value));
    } catch (const McpError& e) {
      QLOG_WARNING("MCP server skipped: {}", e.what());
    }
  }
  return out;
}

std::vector<ServerConfig> configured_servers() {
  try {
    // With no user file there are no servers and no warning; any exception while reading is logged
    // and also yields none.
    if (!g_config.user_config_exists()) return {};
    return servers_from_config(g_config.get_raw_config());
  } catch (const std::exception& e) {
    QLOG_WARNING("MCP servers not read: {}", e.what());
    return {};
  }
}

bool is_server_url(const std::string& text) {
  const std::string lower = to_lower_ascii(text);
  const bool scheme = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  return scheme && text.find_first_of(" \t\r\n") == std::string::npos &&
         text.size() > lower.find("//") + 2;
}

ServerConfig server_from_url(const std::string& url) {
  if (!is_server_url(url)) throw McpError("not an http(s) URL: " + url);
  ServerConfig s;
  // Only the name goes through config::strip_url_userinfo; url keeps the text exactly as given.
  s.name = config::strip_url_userinfo(url);
  s.transport = TransportKind::Http;
  s.url = url;
  return s;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // Values under four characters are skipped, so a short env value like "1" does not mask every
    // digit in the text.
    if (secret.size() < 4) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 8)) {
      text.replace(at, secret.size(), config::MASKED_VALUE);
    }
  }
  return text;
}

}  // namespace quorvan::mcp
