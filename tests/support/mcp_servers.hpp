// Where the tests find the MCP servers they run: the fake stdio server of
// tests/support and the reference servers scripts/setup installs into
// .assets/node. A test that needs a missing one skips, saying what to run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server_config.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::testing {

// The fake server in `mode` (see tests/support/fake_mcp_server.py).
mcp::ServerConfig fake_stdio_server(const std::string& mode, int timeout_sec = 5);

// node, and the entry script of a reference server ("server-everything",
// "server-filesystem"); nullopt when either is missing.
std::optional<std::string> node_program();
std::optional<std::filesystem::path> reference_server(const std::string& package);
// Why the reference servers cannot run here, or "" when they can.
std::string reference_servers_missing();

// server-everything over stdio; server-filesystem confined to `root`.
mcp::ServerConfig everything_stdio();
mcp::ServerConfig filesystem_stdio(const std::filesystem::path& root);

// server-everything in streamable-HTTP mode on 127.0.0.1 and a free port,
// ended with the object.
class EverythingHttp {
 public:
  EverythingHttp();
  ~EverythingHttp();
  EverythingHttp(const EverythingHttp&) = delete;
  EverythingHttp& operator=(const EverythingHttp&) = delete;
  bool ready() const { return pid_ > 0; }
  std::string url() const;  // "http://127.0.0.1:<port>/mcp"

 private:
  int pid_ = -1;
  int port_ = 0;
};

int free_port();

}  // namespace quorvan::testing
