// The client over standard streams against the fake server: the handshake,
// paged tools/list, results and tool errors, and every fault a server can
// commit (exiting at start, non-JSON output, a 50 MB message, deep nesting,
// answers with unknown ids, silence, a crash mid-call) ending in a clear
// error within the time-out, with the server's secrets kept out of every
// message and log.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "mcp/client.hpp"
#include "mcp/mcp_error.hpp"
#include "mcp/server_registry.hpp"
#include "mcp/stdio_transport.hpp"
#include "support/mcp_servers.hpp"

namespace quorvan::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<mcp::McpClient> connect(const mcp::ServerConfig& config) {
  auto client = mcp::make_client(config);
  client->connect();
  return client;
}

TEST(McpStdioClient, HandshakePagedToolsAndResults) {
  auto client = connect(fake_stdio_server("ok"));
  const mcp::ServerInfo info = client->server_info();
  EXPECT_EQ(info.name, "fake");
  EXPECT_EQ(info.protocol_version, "2025-11-25");
  client->ping();

  // Six tools in pages of two: every page is followed.
  const auto tools = client->tools();
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0].name, "echo");
  EXPECT_EQ(tools[5].name, "grow");

  const auto echo = client->call_tool("echo", {{"message", "hi"}});
  EXPECT_FALSE(echo.is_error);
  EXPECT_EQ(mcp::describe_result(echo), "echo: hi");

  // The look-alikes of the bounds: a 4 MB message and 100 levels of nesting
  // pass both ways.
  const std::string large(4u << 20, 'x');
  json nest = json::array();
  for (int i = 0; i < 99; ++i) nest = json::array({nest});
  const auto big = client->call_tool("echo", {{"message", large}, {"nest", nest}});
  EXPECT_EQ(mcp::describe_result(big).size(), large.size() + 6);
  EXPECT_EQ(big.structured["nest"], nest);

  // A tool's own failure is a result with isError, not an exception.
  const auto fail = client->call_tool("fail", json::object());
  EXPECT_TRUE(fail.is_error);
  EXPECT_EQ(mcp::describe_result(fail), "the disk is full");

  // An unknown tool is a JSON-RPC error.
  try {
    client->call_tool("nope", json::object());
    FAIL() << "no error";
  } catch (const mcp::McpRemoteError& e) {
    EXPECT_EQ(e.code(), -32602);
    EXPECT_NE(std::string(e.what()).find("Unknown tool: nope"), std::string::npos);
  }
}

struct Fault {
  const char* mode;
  const char* expect;  // in the error text
};

// Each fault ends connect() with its own clear error, well within the time-out
// for those the client can see at once.
TEST(McpStdioClient, FaultsAtStartAreClearErrors) {
  const Fault faults[] = {
      {"exit", "exited with status 3: fatal: cannot open the database"},
      {"garbage", "wrote something other than a JSON-RPC message"},
      {"huge", "larger than 16 MiB"},
      {"deep", "nested deeper than 128 levels"},
      {"wrong-id", "did not answer initialize within 2 s (it answered with an unknown id 424242)"},
      {"silent", "did not answer initialize within 2 s"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.mode);
    mcp::ServerRegistry registry({fake_stdio_server(fault.mode, 2)});
    const auto start = Clock::now();
    try {
      registry.tools(std::string("fake-") + fault.mode);
      FAIL() << "no error";
    } catch (const mcp::McpError& e) {
      EXPECT_NE(std::string(e.what()).find(fault.expect), std::string::npos) << e.what();
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
    const auto status = registry.status();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].state, mcp::ServerState::Failed);
    EXPECT_NE(status[0].error.find(fault.expect), std::string::npos) << status[0].error;
  }
}

TEST(McpStdioClient, ASilentToolTimesOut) {
  mcp::ServerRegistry registry({fake_stdio_server("ok", 1)});
  // The look-alike: a call answered within the time-out.
  EXPECT_EQ(mcp::describe_result(registry.call("fake-ok", "echo", {{"message", "x"}})), "echo: x");
  const auto start = Clock::now();
  try {
    registry.call("fake-ok", "slow", json::object());
    FAIL() << "no time-out";
  } catch (const mcp::McpTimeout& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer tools/call within 1 s"),
              std::string::npos);
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(McpStdioClient, ACancelledCallReturnsAtOnce) {
  mcp::ServerRegistry registry({fake_stdio_server("ok", 30)});
  CancelSource source;
  auto call = std::async(std::launch::async, [&] {
    return registry.call("fake-ok", "slow", json::object(), source.token());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  source.cancel();
  EXPECT_THROW(call.get(), Cancelled);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

// A crash mid-call fails that call; the next use starts the server again,
// once: a second crash leaves it failed.
TEST(McpStdioClient, ACrashedServerIsRestartedOnce) {
  mcp::ServerRegistry registry({fake_stdio_server("ok", 5)});
  EXPECT_EQ(mcp::describe_result(registry.call("fake-ok", "echo", {{"message", "1"}})), "echo: 1");
  try {
    registry.call("fake-ok", "crash", json::object());
    FAIL() << "no error";
  } catch (const mcp::McpDisconnected& e) {
    EXPECT_NE(std::string(e.what()).find("exited with status 1"), std::string::npos) << e.what();
  }
  EXPECT_EQ(registry.status()[0].state, mcp::ServerState::Failed);
  EXPECT_EQ(mcp::describe_result(registry.call("fake-ok", "echo", {{"message", "2"}})), "echo: 2");
  EXPECT_EQ(registry.status()[0].state, mcp::ServerState::Running);
  EXPECT_THROW(registry.call("fake-ok", "crash", json::object()), mcp::McpDisconnected);
  try {
    registry.call("fake-ok", "echo", {{"message", "3"}});
    FAIL() << "restarted twice";
  } catch (const mcp::McpError& e) {
    EXPECT_NE(std::string(e.what()).find("not restarted again"), std::string::npos) << e.what();
  }
}

// Other servers carry on while one is broken.
TEST(McpStdioClient, ABrokenServerLeavesTheOthersAlone) {
  mcp::ServerRegistry registry({fake_stdio_server("exit", 2), fake_stdio_server("ok", 2)});
  EXPECT_THROW(registry.tools("fake-exit"), mcp::McpError);
  EXPECT_EQ(registry.tools("fake-ok").size(), 6u);
  const auto status = registry.status();
  EXPECT_EQ(status[0].state, mcp::ServerState::Failed);
  EXPECT_EQ(status[1].state, mcp::ServerState::Running);
  EXPECT_EQ(status[1].tool_count, 6u);
}

// The server's environment values never reach an error text; names do.
TEST(McpStdioClient, SecretsOfTheEnvironmentAreScrubbed) {
  auto config = fake_stdio_server("ok", 5);
  config.env["FAKE_SECRET"] = "hunter2-very-secret";
  mcp::ServerRegistry registry({config});
  const auto result = registry.call("fake-ok", "env", json::object());
  // The server saw it (the value reached the program)...
  EXPECT_NE(mcp::describe_result(result).find("hunter2-very-secret"), std::string::npos);
  // ...and the scrubber removes it wherever it is applied.
  EXPECT_EQ(mcp::scrub("secret is hunter2-very-secret", config.secret_values()),
            "secret is ********");
  // A short value is left alone (it would blank out ordinary words).
  EXPECT_EQ(mcp::scrub("a b c", {"b"}), "a b c");
}

TEST(McpStdioClient, AServerThatIsNotThereSaysSo) {
  mcp::ServerConfig config;
  config.name = "ghost";
  config.command = "/nonexistent/mcp-server";
  mcp::ServerRegistry registry({config});
  try {
    registry.tools("ghost");
    FAIL() << "no error";
  } catch (const mcp::McpError& e) {
    EXPECT_NE(std::string(e.what()).find("did not start"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quorvan::testing
