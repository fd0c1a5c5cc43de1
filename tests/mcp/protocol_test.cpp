// The pieces under the client: server configuration entries, the SSE reader,
// tool results as text, and the notifications that change a server's tool
// list.
#include <gtest/gtest.h>

#include "mcp/client.hpp"
#include "mcp/mcp_error.hpp"
#include "mcp/server_registry.hpp"
#include "mcp/sse_reader.hpp"
#include "mcp/tool_result.hpp"
#include "support/mcp_servers.hpp"

namespace quorvan::testing {
namespace {

// Each case parses one entry; a null expected error means the entry must be accepted, otherwise
// the thrown McpError's text must contain the given fragment.
TEST(McpServerConfig, EntriesAreReadOrRefused) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // The cases cover both transports, an uppercase scheme that still counts as http, entries with
  // both or neither of command and url, a blank command, wrong field types, an out-of-range
  // time-out and a non-object entry.
  const Case cases[] = {
      {R"({"command": "node", "args": ["s.js"], "env": {"K": "v"}, "timeout_sec": 9})", nullptr},
      {R"({"url": "https://h.example/mcp", "headers": {"Authorization": "Bearer x"}})", nullptr},
      {R"({"url": "HTTP://h.example/mcp", "enabled": false})", nullptr},
      {R"({"command": "a", "url": "http://h"})", "either \"command\""},
      {R"({"args": ["x"]})", "either \"command\""},
      {R"({"command": "  "})", "command: empty"},
      {R"({"url": "ftp://h/mcp"})", "not an http(s) URL"},
      {R"({"command": "a", "args": "not a list"})", "args: expected a list"},
      {R"({"command": "a", "env": {"K": 1}})", "env.K: expected a text"},
      {R"({"command": "a", "timeout_sec": 0})", "timeout_sec: 1 to 3600"},
      {R"("just text")", "expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      // The name is passed apart from the entry's body, so every accepted case must come back
      // named "s".
      const auto server = mcp::server_from_json("s", ordered_json::parse(c.json));
      EXPECT_EQ(c.error, nullptr) << "accepted";
      EXPECT_EQ(server.name, "s");
    } catch (const mcp::McpError& e) {
      // ASSERT stops this case at once when an entry meant to pass threw, printing the message.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The first and third entries are parsed again to check fields beyond acceptance: the command
  // entry becomes a stdio server, the url entry an HTTP server kept disabled.
  const auto stdio = mcp::server_from_json("s", ordered_json::parse(cases[0].json));
  EXPECT_EQ(stdio.transport, mcp::TransportKind::Stdio);
  EXPECT_EQ(stdio.timeout_sec, 9);
  // secret_values gives the env values ("v"), not their names ("K").
  EXPECT_EQ(stdio.secret_values(), std::vector<std::string>{"v"});
  const auto http = mcp::server_from_json("s", ordered_json::parse(cases[2].json));
  EXPECT_EQ(http.transport, mcp::TransportKind::Http);
  EXPECT_FALSE(http.enabled);

  // A broken entry is skipped; the others stay.
  const auto servers = mcp::servers_from_config(ordered_json::parse(
      R"({"mcp": {"servers": {"a": {"command": "x"}, "b": {"oops": 1}, "c": {"url": "http://h/"}}}})"));
  // Entry "b" has neither command nor url, so servers_from_config drops it and keeps "a" and "c"
  // in their config order.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].name, "a");
  EXPECT_EQ(servers[1].name, "c");
}

TEST(McpSseReader, EventsIdsRetryAndLineEnds) {
  std::vector<mcp::SseEvent> events;
  // The second argument bounds the size of one event; 1024 is far above anything fed here.
  mcp::SseReader reader([&](const mcp::SseEvent& e) { events.push_back(e); }, 1024);
  // Split across reads, CRLF and CR line ends, a comment, a priming event
  // without data, two data lines.
  reader.feed("id: p1\r\nretry: 250\r\ndata:\r\n\r\n: keep-alive\n\nid: e2\nda");
  // The first feed stopped inside a field name ("da"), so the reader must hold the partial line
  // until "ta:" arrives. "\n\r" ends a data line and then a CR-only empty line dispatches e2;
  // "\r\r" dispatches "x".
  reader.feed("ta: {\"a\":\ndata: 1}\n\rdata: x\r\r");
  // The keep-alive comment and its blank line make no event, so three remain: the priming one with
  // empty data, the two-line one, and "x".
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, "p1");
  EXPECT_EQ(events[0].data, "");
  EXPECT_EQ(events[1].id, "e2");
  // Two data lines are joined with a newline, and the one space after each colon is dropped.
  EXPECT_EQ(events[1].data, "{\"a\":\n1}");
  EXPECT_EQ(events[2].data, "x");
  // The "x" event carried no id, yet the last id stays "e2", so an id persists across events that
  // lack one.
  EXPECT_EQ(reader.last_event_id(), "e2");
  EXPECT_EQ(reader.retry_ms(), 250);

  // An event past the bound is refused; one at the bound passes.
  mcp::SseReader small([](const mcp::SseEvent&) {}, 16);
  // The first line, "data: 0123456789", is exactly 16 characters and passes; the second is longer
  // and must throw.
  EXPECT_NO_THROW(small.feed("data: 0123456789\n\n"));
  EXPECT_THROW(small.feed("data: 0123456789abcdefghij\n\n"), mcp::McpError);
}

TEST(McpToolResult, EveryContentKindIsDescribed) {
  // The unknown "hologram" type is kept and described by its type name instead of failing the
  // whole result.
  const auto result = mcp::call_result_from_json(ordered_json::parse(R"({
    "content": [
      {"type": "text", "text": "hello"},
      {"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"},
      {"type": "audio", "data": "UklGRg==", "mimeType": "audio/wav"},
      {"type": "resource", "resource": {"uri": "file:///a.txt", "text": "inside"}},
      {"type": "resource", "resource": {"uri": "file:///b.bin", "blob": "AAEC", "mimeType": "application/x"}},
      {"type": "resource_link", "uri": "file:///c", "name": "c"},
      {"type": "hologram"}
    ],
    "structuredContent": {"t": 21},
    "isError": false})"));
  EXPECT_FALSE(result.is_error);
  // Binary entries show MIME type and decoded length, not content ("AAEC" is 3 bytes); a text
  // resource prints its uri line and then its text; a link shows name and uri.
  EXPECT_EQ(mcp::describe_result(result),
            "hello\n[image: image/png, 8 bytes]\n[audio: audio/wav, 4 bytes]\n"
            "[resource file:///a.txt]\ninside\n[resource file:///b.bin: application/x, 3 bytes]\n"
            "[link c: file:///c]\n[hologram content]");
  EXPECT_EQ(mcp::decode_base64("AAEC"), std::string("\0\1\2", 3));
  // Characters outside the base64 alphabet give an empty optional, not an exception.
  EXPECT_FALSE(mcp::decode_base64("not base64!"));
  // Structured content stands in for text when there is none.
  const auto only =
      mcp::call_result_from_json(ordered_json::parse(R"({"structuredContent": {"t": 21}})"));
  // The structured object is printed compactly, with no spaces.
  EXPECT_EQ(mcp::describe_result(only), R"({"t":21})");
  // A result that is not a JSON object is refused with McpError.
  EXPECT_THROW(mcp::call_result_from_json(ordered_json::parse("[1]")), mcp::McpError);
}

// tools/list_changed makes the next listing ask again; the cached list is
// used until then.
TEST(McpNotifications, AChangedToolListIsFetchedAgain) {
  // The fake server's name is "fake-" plus its mode; the 5 is its time-out in seconds.
  mcp::ServerRegistry registry({fake_stdio_server("ok", 5)});
  EXPECT_EQ(registry.tools("fake-ok").size(), 6u);
  EXPECT_EQ(registry.tools("fake-ok").size(), 6u);  // cached: same list
  EXPECT_EQ(mcp::describe_result(registry.call("fake-ok", "grow", ordered_json::object())),
            "grown");
  // One more tool appears after "grow", which the registry can only see by fetching the list again
  // instead of reusing its cache.
  EXPECT_EQ(registry.tools("fake-ok").size(), 7u);
}

}  // namespace
}  // namespace quorvan::testing
