// Streamable HTTP against server-everything behind a proxy that drops one
// response stream: a stream cut after events with ids is resumed with
// Last-Event-ID and the call completes; one cut before any event is a clear
// error and the next call works; the session id rides on every request and
// the session is DELETEd on close.
#include <gtest/gtest.h>

#include <chrono>

#include "mcp/mcp_error.hpp"
#include "mcp/server_registry.hpp"
#include "support/cut_proxy.hpp"
#include "support/mcp_servers.hpp"

namespace quorvan::testing {
namespace {

using Clock = std::chrono::steady_clock;

int port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

std::string proxied(const CutProxy& proxy) {
  return "http://127.0.0.1:" + std::to_string(proxy.port()) + "/mcp";
}

TEST(McpHttpStream, ADroppedStreamIsResumedWithLastEventId) {
  const std::string missing = reference_servers_missing();
  if (!missing.empty()) GTEST_SKIP() << "reference MCP servers: " << missing;
  EverythingHttp server;
  ASSERT_TRUE(server.ready());
  // Cut after the priming event and the first progress event.
  CutProxy proxy(port_of(server.url()), "trigger-long-running-operation", 2);
  {
    mcp::ServerRegistry registry({mcp::server_from_url(proxied(proxy))});
    std::vector<double> progress;
    const auto result = registry.call(
        proxied(proxy), "trigger-long-running-operation", {{"duration", 1}, {"steps", 2}}, {},
        [&](const mcp::Progress& p) { progress.push_back(p.progress); });
    EXPECT_EQ(proxy.cuts(), 1);
    EXPECT_FALSE(result.is_error);
    EXPECT_NE(mcp::describe_result(result).find("Long running operation completed"),
              std::string::npos);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 1);
    EXPECT_TRUE(proxy.saw_request_text("Last-Event-ID: "));
    EXPECT_TRUE(proxy.saw_request_text("Mcp-Session-Id: "));
    EXPECT_TRUE(proxy.saw_request_text("MCP-Protocol-Version: 2025-11-25"));
    // The same session goes on serving after the resumption.
    EXPECT_NE(mcp::describe_result(registry.call(proxied(proxy), "echo", {{"message", "after"}}))
                  .find("after"),
              std::string::npos);
  }
  EXPECT_TRUE(proxy.saw_request_text("DELETE /mcp"));
}

TEST(McpHttpStream, AStreamDroppedBeforeAnyEventIsAClearError) {
  const std::string missing = reference_servers_missing();
  if (!missing.empty()) GTEST_SKIP() << "reference MCP servers: " << missing;
  EverythingHttp server;
  ASSERT_TRUE(server.ready());
  CutProxy proxy(port_of(server.url()), "\"echo\"", 0);
  auto config = mcp::server_from_url(proxied(proxy));
  config.timeout_sec = 5;
  mcp::ServerRegistry registry({config});
  const auto start = Clock::now();
  try {
    registry.call(config.name, "echo", {{"message", "lost"}});
    FAIL() << "no error";
  } catch (const mcp::McpError& e) {
    EXPECT_NE(std::string(e.what()).find("MCP server"), std::string::npos) << e.what();
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(proxy.cuts(), 1);
  // The look-alike: the next call (a new session) goes through.
  EXPECT_NE(mcp::describe_result(registry.call(config.name, "echo", {{"message", "again"}}))
                .find("again"),
            std::string::npos);
}

TEST(McpHttpStream, NothingListensThere) {
  const int port = free_port();
  auto config = mcp::server_from_url("http://127.0.0.1:" + std::to_string(port) + "/mcp");
  config.headers["Authorization"] = "Bearer very-secret-header";
  mcp::ServerRegistry registry({config});
  try {
    registry.tools(config.name);
    FAIL() << "no error";
  } catch (const mcp::McpError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be reached"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("very-secret-header"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvan::testing
