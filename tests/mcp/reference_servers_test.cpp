// The client against the reference servers from npm: server-everything over
// standard streams and over streamable HTTP (text, image, structured
// content, embedded resources, progress of a long operation), and
// server-filesystem confined to a test folder.
#include <gtest/gtest.h>

#include <chrono>

#include "mcp/client.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/mcp_error.hpp"
#include "mcp/server_registry.hpp"
#include "support/mcp_servers.hpp"

namespace quorvan::testing {
namespace {

// Skips rather than fails when reference_servers_missing names something absent; the do/while(0)
// lets the macro stand as one statement, even after an if.
#define REQUIRE_REFERENCE_SERVERS()                                             \
  do {                                                                          \
    const std::string missing = reference_servers_missing();                    \
    if (!missing.empty()) GTEST_SKIP() << "reference MCP servers: " << missing; \
  } while (0)

// Linear search by exact name; an empty list gives false.
bool has_tool(const std::vector<mcp::ToolInfo>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.name == name) return true;
  }
  return false;
}

// The same checks over either transport.
void exercise_everything(mcp::ServerRegistry& registry, const std::string& name) {
  // Only presence is checked, so the server may offer more tools than these six.
  const auto tools = registry.tools(name);
  for (const char* expected : {"echo", "get-sum", "get-tiny-image", "get-structured-content",
                               "trigger-long-running-operation", "get-resource-reference"}) {
    EXPECT_TRUE(has_tool(tools, expected)) << expected;
  }

  const auto echo = registry.call(name, "echo", {{"message", "hello"}});
  EXPECT_FALSE(echo.is_error);
  EXPECT_NE(mcp::describe_result(echo).find("hello"), std::string::npos);

  const auto image = registry.call(name, "get-tiny-image", json::object());
  bool saw_image = false;
  for (const auto& c : image.content) {
    if (c.type != "image") continue;
    saw_image = true;
    EXPECT_EQ(c.mime_type, "image/png");
    // decode_base64 returns an optional; bytes 1 to 3 of every PNG file spell "PNG", so this
    // proves a real PNG came back without comparing the whole image.
    auto bytes = mcp::decode_base64(c.data);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(1, 3), "PNG");
  }
  EXPECT_TRUE(saw_image);
  EXPECT_NE(mcp::describe_result(image).find("[image: image/png"), std::string::npos);

  const auto structured = registry.call(name, "get-structured-content", {{"location", "New York"}});
  // Only the shape is checked: structuredContent must be a JSON object, whatever its fields.
  EXPECT_TRUE(structured.structured.is_object()) << mcp::describe_result(structured);

  const auto resource = registry.call(name, "get-resource-reference", {{"resourceId", 2}});
  bool saw_resource = false;
  // Any single content entry of type "resource" is enough.
  for (const auto& c : resource.content) saw_resource = saw_resource || c.type == "resource";
  EXPECT_TRUE(saw_resource) << mcp::describe_result(resource);

  std::vector<double> progress;
  // The empty braces pass a default cancel token; the callback collects each progress
  // notification, and three steps must give exactly 1, 2, 3 in order.
  const auto slow =
      registry.call(name, "trigger-long-running-operation", {{"duration", 1}, {"steps", 3}}, {},
                    [&](const mcp::Progress& p) { progress.push_back(p.progress); });
  EXPECT_FALSE(slow.is_error);
  EXPECT_EQ(progress, (std::vector<double>{1, 2, 3}));

  // Arguments the tool refuses come back as an error (a result or a
  // JSON-RPC error, whichever the server picks), never a hang.
  try {
    // Either outcome passes: an isError result is checked, an McpRemoteError is swallowed; any
    // other exception, or no answer at all, fails the test.
    const auto bad = registry.call(name, "get-sum", {{"a", "not a number"}});
    EXPECT_TRUE(bad.is_error);
  } catch (const mcp::McpRemoteError&) {
  }
}

TEST(McpReferenceServers, EverythingOverStdio) {
  REQUIRE_REFERENCE_SERVERS();
  mcp::ServerRegistry registry({everything_stdio()});
  exercise_everything(registry, "everything");
}

TEST(McpReferenceServers, EverythingOverStreamableHttp) {
  REQUIRE_REFERENCE_SERVERS();
  EverythingHttp server;
  // Without a listening server every call below would fail, so the test stops here instead.
  ASSERT_TRUE(server.ready()) << "server-everything did not listen";
  // server_from_url names the server by its URL, which is why exercise_everything is given
  // server.url() as the name.
  mcp::ServerRegistry registry({mcp::server_from_url(server.url())});
  exercise_everything(registry, server.url());
}

TEST(McpReferenceServers, FilesystemConfinedToItsFolder) {
  REQUIRE_REFERENCE_SERVERS();
  // A fresh folder per run is the only place the filesystem server may reach.
  TempDir root;
  write_file(root.path() / "notes.txt", "remember the milk\n");
  mcp::ServerRegistry registry({filesystem_stdio(root.path())});
  const auto tools = registry.tools("files");
  EXPECT_TRUE(has_tool(tools, "read_text_file"));
  EXPECT_TRUE(has_tool(tools, "list_directory"));

  const auto read =
      registry.call("files", "read_text_file", {{"path", (root.path() / "notes.txt").string()}});
  EXPECT_FALSE(read.is_error);
  EXPECT_NE(mcp::describe_result(read).find("remember the milk"), std::string::npos);

  // Outside its folder the server itself refuses (a tool error, not a crash).
  const auto outside = registry.call("files", "read_text_file", {{"path", "/etc/hostname"}});
  // /etc/hostname is outside that folder; the described result is printed so a wrong answer shows
  // the server's own words.
  EXPECT_TRUE(outside.is_error) << mcp::describe_result(outside);
}

}  // namespace
}  // namespace quorvan::testing
