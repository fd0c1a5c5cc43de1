/*
 * Builds the server configurations the MCP tests start: the Python fake server in a chosen mode,
 * and the Node reference servers found under the test source tree's .assets folder.
 * reference_servers_missing gives the reason a test should skip, checking node first and then each
 * package. EverythingHttp runs server-everything over HTTP as a child process on a port from
 * free_port, polls until the port accepts connections and ends the child when it never does or
 * when the object goes away.
 */
#include "support/mcp_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_paths.hpp"
#include "util/path_lookup.hpp"
#include "util/resources.hpp"
#include "util/subprocess.hpp"

namespace quorvan::testing {
namespace fs = std::filesystem;

mcp::ServerConfig fake_stdio_server(const std::string& mode, int timeout_sec) {
  mcp::ServerConfig c;
  c.name = "fake-" + mode;
  // The system's interpreter: a version manager's shim would run from
  // folders the confinement does not open.
  std::error_code ec;
  // Checked with an error code so a failing check falls back to finding python3 on PATH instead of
  // throwing.
  c.command = fs::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
  c.args = {std::string(QUORVAN_TEST_SOURCE_DIR) + "/tests/support/fake_mcp_server.py", mode};
  c.timeout_sec = timeout_sec;
  return c;
}

std::optional<std::string> node_program() {
  auto found = find_on_path("node");
  if (!found) return std::nullopt;
  return found->string();
}

std::optional<fs::path> reference_server(const std::string& package) {
  const fs::path entry = fs::path(QUORVAN_TEST_SOURCE_DIR) / ".assets" / "mcp-servers" /
                         "node_modules" / "@modelcontextprotocol" / package / "dist" / "index.js";
  std::error_code ec;
  if (!fs::exists(entry, ec)) return std::nullopt;
  return entry;
}

std::string reference_servers_missing() {
  // Reports the first thing missing, node before either package, and only that one.
  if (!node_program()) return "node is not installed (run scripts/setup)";
  for (const char* p : {"server-everything", "server-filesystem"}) {
    if (!reference_server(p)) {
      return std::string("@modelcontextprotocol/") + p +
             " is not installed in .assets/mcp-servers (run scripts/setup)";
    }
  }
  return "";
}

mcp::ServerConfig everything_stdio() {
  mcp::ServerConfig c;
  c.name = "everything";
  c.command = node_program().value_or("node");
  // When the package is missing the script argument is an empty string.
  c.args = {reference_server("server-everything").value_or("").string(), "stdio"};
  c.timeout_sec = 20;
  return c;
}

mcp::ServerConfig filesystem_stdio(const fs::path& root) {
  mcp::ServerConfig c;
  c.name = "files";
  c.command = node_program().value_or("node");
  c.args = {reference_server("server-filesystem").value_or("").string(), root.string()};
  c.readable_dirs = {root.string()};
  c.writable_dirs = {root.string()};
  c.timeout_sec = 20;
  return c;
}

int free_port() {
  // Binding port 0 lets the kernel pick a free port, read back with getsockname; closing the
  // socket frees it for the child to bind.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

namespace {
// A connect succeeds only once something is listening on the port.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

EverythingHttp::EverythingHttp() {
  auto node = node_program();
  auto entry = reference_server("server-everything");
  // With node or the package missing, pid_ stays -1, so ready() is false and url() names port 0.
  if (!node || !entry) return;
  port_ = free_port();
  SubprocessOptions options;
  Environment env = current_environment();
  // The port reaches the child through PORT in its environment.
  env["PORT"] = std::to_string(port_);
  options.env = env;
  // Its chatter goes to /dev/null (an unread pipe would fill and block it).
  PipedChild child =
      spawn_piped({"/bin/sh", "-c", "exec \"$0\" \"$1\" streamableHttp >/dev/null 2>&1", *node,
                   entry->string()},
                  options);
  ::close(child.stdin_fd);
  ::close(child.stdout_fd);
  ::close(child.stderr_fd);
  pid_ = child.pid;
  // Polls every 20 ms for up to 300 tries, about six seconds.
  for (int i = 0; i < 300 && !accepts(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!accepts(port_)) {
    end_piped_child(pid_);
    // Resetting pid_ makes ready() false and keeps the destructor from ending the child a second
    // time.
    pid_ = -1;
  }
}

EverythingHttp::~EverythingHttp() {
  if (pid_ > 0) end_piped_child(pid_);
}

std::string EverythingHttp::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
}

}  // namespace quorvan::testing
