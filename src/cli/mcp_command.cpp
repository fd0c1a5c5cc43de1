// `quorvan mcp`: the configured MCP servers by hand. `list` starts each
// enabled server and shows its state and tool count; `tools SERVER` lists a
// server's tools; `call SERVER TOOL [JSON]` calls one. SERVER is a configured
// name or the http(s) URL of a streamable-HTTP server.
#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "cli/terminal.hpp"
#include "config/masking.hpp"
#include "mcp/mcp_error.hpp"
#include "mcp/server_registry.hpp"

namespace quorvan::cli {
namespace {

// The registry to ask and the server name to ask it about.
struct Target {
  std::unique_ptr<mcp::ServerRegistry> registry;
  std::string name;
};

// A URL yields a registry holding just that one server, under the name server_from_url gives it. A
// name must match a configured server, and the registry then holds all configured servers. An
// unknown name throws McpError before anything starts.
Target target_for(const std::string& server) {
  std::vector<mcp::ServerConfig> servers;
  Target t;
  if (mcp::is_server_url(server)) {
    mcp::ServerConfig config = mcp::server_from_url(server);
    t.name = config.name;
    servers.push_back(std::move(config));
  } else {
    servers = mcp::configured_servers();
    bool known = false;
    for (const auto& s : servers) known = known || s.name == server;
    if (!known) {
      throw mcp::McpError("no MCP server named '" + server +
                          "' is configured (add one under mcp.servers, or give an http(s) URL)");
    }
    t.name = server;
  }
  t.registry = std::make_unique<mcp::ServerRegistry>(std::move(servers));
  return t;
}

// HTTP servers show their URL passed through strip_url_userinfo; stdio servers show the command
// and its arguments joined by spaces.
std::string where(const mcp::ServerConfig& s) {
  if (s.transport == mcp::TransportKind::Http) return config::strip_url_userinfo(s.url);
  std::string text = s.command;
  for (const auto& a : s.args) text += " " + a;
  return text;
}

int list_command(bool as_json) {
  auto servers = mcp::configured_servers();
  mcp::ServerRegistry registry(servers);
  const auto status = registry.check_all();
  // The registry is shut down as soon as the status is in, before any output is written.
  registry.shutdown();
  if (as_json) {
    ordered_json out = ordered_json::array();
    for (std::size_t i = 0; i < status.size(); ++i) {
      const auto& s = status[i];
      // In JSON, an unknown tool count and an empty error both become null.
      out.push_back({{"name", s.name},
                     {"transport", s.transport == mcp::TransportKind::Http ? "http" : "stdio"},
                     {"state", mcp::to_string(s.state)},
                     {"tools", s.tool_count ? ordered_json(*s.tool_count) : ordered_json(nullptr)},
                     {"error", s.error.empty() ? ordered_json(nullptr) : ordered_json(s.error)}});
    }
    std::cout << dump_pretty(out) << "\n";
    return 0;
  }
  if (status.empty()) {
    std::cout << "No MCP servers configured (add one with: quorvan config set mcp.servers.NAME "
                 "'{\"command\": ..., \"args\": [...]}')\n";
    return 0;
  }
  Style style(colour_enabled(1));
  std::vector<std::vector<std::string>> rows;
  // status[i] is paired with servers[i] for the detail column, which relies on check_all reporting
  // in configuration order.
  for (std::size_t i = 0; i < status.size(); ++i) {
    const auto& s = status[i];
    std::string state = mcp::to_string(s.state);
    // Running is green and Failed red; other states keep plain text.
    if (s.state == mcp::ServerState::Running) state = style.apply(sgr::GREEN, state);
    if (s.state == mcp::ServerState::Failed) state = style.apply(sgr::RED, state);
    // The Detail column shows the error when there is one, else where the server runs; names and
    // details pass through sanitize_for_terminal before reaching the terminal.
    rows.push_back({style.apply("1;36", sanitize_for_terminal(s.name)),
                    s.transport == mcp::TransportKind::Http ? "http" : "stdio", state,
                    s.tool_count ? std::to_string(*s.tool_count) : "-",
                    sanitize_for_terminal(s.error.empty() ? where(servers[i]) : s.error)});
  }
  TableOptions options;
  options.headers = {"Name", "Transport", "State", "Tools", "Detail"};
  options.header_codes.assign(5, std::string(sgr::BOLD));
  options.border_codes = std::string(sgr::DIM);
  // The table width follows the terminal width of standard output, descriptor 1.
  options.max_width = static_cast<std::size_t>(terminal_width(1));
  std::cout << table(rows, options, style);
  return 0;
}

int tools_command(const std::string& server, bool as_json) {
  Target t = target_for(server);
  const auto tools = t.registry->tools(t.name);
  if (as_json) {
    ordered_json out = ordered_json::array();
    // JSON output uses mcp::to_json for each tool; the text table shows the name and description
    // only.
    for (const auto& tool : tools) out.push_back(ordered_json(mcp::to_json(tool)));
    std::cout << dump_pretty(out) << "\n";
    return 0;
  }
  Style style(colour_enabled(1));
  std::vector<std::vector<std::string>> rows;
  for (const auto& tool : tools) {
    rows.push_back({style.apply("1;36", sanitize_for_terminal(tool.name)),
                    sanitize_for_terminal(tool.description)});
  }
  TableOptions options;
  options.headers = {"Tool", "Description"};
  options.header_codes.assign(2, std::string(sgr::BOLD));
  options.border_codes = std::string(sgr::DIM);
  options.max_width = static_cast<std::size_t>(terminal_width(1));
  std::cout << table(rows, options, style);
  return 0;
}

int call_command(const std::string& server, const std::string& tool, const std::string& args,
                 bool as_json) {
  // No arguments means an empty object. Given text must parse as JSON and be an object, so "[1]"
  // or "5" is rejected with McpError.
  json arguments = json::object();
  if (!args.empty()) {
    try {
      arguments = json::parse(args);
    } catch (const std::exception& e) {
      throw mcp::McpError(std::string("the arguments are not JSON: ") + e.what());
    }
    if (!arguments.is_object()) throw mcp::McpError("the arguments must be a JSON object");
  }
  Target t = target_for(server);
  // Progress notifications go to standard error, one per line as "progress 3/10 message", leaving
  // standard output for the result.
  const auto result = t.registry->call(t.name, tool, arguments, {}, [](const mcp::Progress& p) {
    std::cerr << "progress " << p.progress;
    if (p.total) std::cerr << "/" << *p.total;
    if (!p.message.empty()) std::cerr << " " << sanitize_for_terminal(p.message);
    std::cerr << "\n";
  });
  // What the server echoes of its own environment or headers is not shown.
  const mcp::ServerConfig* config = t.registry->find(t.name);
  // Without a configuration for the name, no values are scrubbed.
  const auto secrets = config ? config->secret_values() : std::vector<std::string>{};
  if (as_json) {
    std::cout << mcp::scrub(dump_pretty(ordered_json(mcp::result_summary_json(result))), secrets)
              << "\n";
  } else {
    std::cout << mcp::scrub(mcp::describe_result(result), secrets) << "\n";
  }
  // A result that reports an error gives exit status 1 even though the call itself returned.
  return result.is_error ? 1 : 0;
}

template <typename F>
void run_reporting(int& exit_code, F&& body) {
  try {
    exit_code = body();
  } catch (const std::exception& e) {
    std::cerr << "quorvan mcp: " << e.what() << "\n";
    exit_code = 1;
  }
}

}  // namespace

void register_mcp_command(CLI::App& app, int& exit_code, const CliWiring& wiring) {
  auto* cmd = app.add_subcommand("mcp", "Check and use the configured MCP servers.");
  // Exactly one of list, tools or call must be given.
  cmd->require_subcommand(1);
  struct Options {
    bool as_json = false;
    std::string server, tool, args;
  };
  // Shared by the options and callbacks of all three subcommands; the shared_ptr keeps it alive
  // after this function returns, when the callbacks run.
  auto o = std::make_shared<Options>();

  auto* list = cmd->add_subcommand("list", "Start each enabled server; show state and tool count.");
  list->add_flag("--json", o->as_json, "Print JSON");
  list->callback([&exit_code, &wiring, o] {
    // Start-up runs outside run_reporting, so an exception from it is not turned into the "quorvan
    // mcp:" message.
    ensure_bootstrapped(wiring);
    run_reporting(exit_code, [&] { return list_command(o->as_json); });
  });

  auto* tools = cmd->add_subcommand("tools", "List the tools of one server.");
  tools->add_option("server", o->server, "Configured server name or http(s) URL")->required();
  tools->add_flag("--json", o->as_json, "Print JSON");
  tools->callback([&exit_code, &wiring, o] {
    ensure_bootstrapped(wiring);
    run_reporting(exit_code, [&] { return tools_command(o->server, o->as_json); });
  });

  auto* call = cmd->add_subcommand("call", "Call one tool of a server.");
  call->add_option("server", o->server, "Configured server name or http(s) URL")->required();
  call->add_option("tool", o->tool, "Tool name")->required();
  // Optional; when absent the tool is called with an empty object.
  call->add_option("arguments", o->args, "Arguments as a JSON object");
  call->add_flag("--json", o->as_json, "Print the result as JSON");
  call->callback([&exit_code, &wiring, o] {
    ensure_bootstrapped(wiring);
    run_reporting(exit_code, [&] { return call_command(o->server, o->tool, o->args, o->as_json); });
  });
}

}  // namespace quorvan::cli
