#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "local_http_server.hpp"
#include "policy/network_guard.hpp"
#include "sandbox_fixture.hpp"
#include "skill/tools/web_tools.hpp"

namespace quorvan::skill {
namespace {

using testing::LocalHttpServer;
using testing::SandboxHome;

// Besides the main content, the page carries a script, a style, header, nav, aside and footer,
// none of which may reach the Markdown.
constexpr const char* kPage = R"(<!doctype html><html><head><title>T</title>
<style>.x{}</style><script>var secret = 1;</script></head><body>
<header>Site header</header><nav><a href="/">Home</a></nav>
<main>
  <h1>Main   title</h1>
  <p>First <b>bold</b> and <a href="https://example.com/doc">a link</a>.</p>


  <h2>List</h2>
  <ul><li>one</li><li>two</li></ul>
  <pre>code line 1
code line 2</pre>
  <aside>side note</aside>
</main>
<footer>Footer text</footer></body></html>)";

// Only main is converted. Runs of spaces collapse, headings use #, bold becomes **, links keep
// their target, list items use "* ", and pre becomes a fenced block.
TEST(HtmlToMarkdown, MainContentWithAtxHeadings) {
  EXPECT_EQ(html_to_markdown(kPage),
            "# Main title\n\nFirst **bold** and [a link](https://example.com/doc).\n\n## List\n\n"
            "* one\n* two\n\n```\ncode line 1\ncode line 2\n```");
  // An article is taken as the content, and the paragraph outside it is dropped.
  EXPECT_EQ(html_to_markdown("<html><body><article><h3>A</h3>text</article><p>x</p></body>"),
            "### A\n\ntext");
  // With neither main nor article, the body text is used without the script.
  EXPECT_EQ(html_to_markdown("<p>only body</p><script>x</script>"), "only body");
}

class WebToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    server.server().Get("/latin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>caf\xe9</p>", "text/html; charset=iso-8859-1");
    });
    server.server().Get("/missing",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // A redirect to itself never ends, so the fetch has to give up on it.
    server.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop");
    });
    server.server().Get("/to-page", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/page");
    });
    // A body 1024 bytes over FETCH_MAX_BODY_BYTES, which the fetch must refuse.
    server.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(FETCH_MAX_BODY_BYTES + 1024, 'a'), "text/html");
    });
    // The second result has neither title nor content, to check the fallbacks in the formatted
    // output.
    server.server().Post("/search", [](const httplib::Request&, httplib::Response& res) {
      ordered_json answer = {{"results",
                              {{{"title", "First"},
                                {"url", "https://a"},
                                {"content", "  snippet one  "},
                                {"raw_content", std::string(3500, 'r')}},
                               {{"url", "https://b"}, {"content", ""}}}}};
      res.set_content(answer.dump(), "application/json");
    });
    // Redirects from the allowed loopback host to a link-local address.
    server.server().Get("/to-metadata", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://169.254.169.254/latest/meta-data/");
    });
    server.start();
    // The fake server listens on loopback, which fetches reach only when allowed.
    home.set("skills.execution.fetch_allowed_hosts", ordered_json::array({"127.0.0.1"}));
  }

  SandboxHome home{false};
  LocalHttpServer server;
};

TEST_F(WebToolsTest, FetchesAPageAsMarkdown) {
  const std::string url = server.url("/to-page");
  // The redirect is followed, but the header line quotes the URL as given. The first request the
  // server saw carries a browser-style User-Agent.
  std::string out = fetch_webpage_tool(url);
  EXPECT_TRUE(out.starts_with("--- Source: " + url + " ---\n# Main title\n\n")) << out;
  auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.front().user_agent.starts_with("Mozilla/5.0 (Windows NT 10.0"));
  // The page's iso-8859-1 body is converted to UTF-8 before the text is returned.
  EXPECT_EQ(fetch_webpage_tool(server.url("/latin")),
            "--- Source: " + server.url("/latin") + " ---\ncafé");
}

TEST_F(WebToolsTest, FetchFailures) {
  EXPECT_EQ(fetch_webpage_tool(server.url("/missing")),
            "ERR: fetch_webpage failed: Client error '404 Not Found' for url '" +
                server.url("/missing") + "'");
  EXPECT_TRUE(fetch_webpage_tool(server.url("/loop")).starts_with("ERR: fetch_webpage failed: "));
  EXPECT_TRUE(fetch_webpage_tool(server.url("/huge")).starts_with("ERR: fetch_webpage failed: "));
  // Schemes other than http and https are all refused with the same message.
  for (const char* url : {"file:///etc/passwd", "ftp://host/x", "javascript:alert(1)"}) {
    EXPECT_TRUE(fetch_webpage_tool(url).starts_with(
        "ERR: fetch_webpage failed: only http and https URLs can be fetched"))
        << url;
  }
}

TEST_F(WebToolsTest, InternalAddressesAreRefusedOnEveryConnection) {
  // The port is the text after the last colon of the server URL.
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  // The allowed loopback host still reaches the server; a redirect from it
  // to the metadata address is refused at connect time.
  EXPECT_TRUE(fetch_webpage_tool(server.url("/page")).starts_with("--- Source: "));
  // The redirect's target address is checked when the connection is made, so an allowed first hop
  // cannot lead on to an internal address.
  const std::string metadata = fetch_webpage_tool(server.url("/to-metadata"));
  EXPECT_TRUE(
      metadata.starts_with("ERR: fetch_webpage failed: Refused to connect to "
                           "169.254.169.254"))
      << metadata;

  // With the allow list emptied, each local spelling of the server must be refused, whether by
  // name, numeric or hex form, IPv6, IPv4-mapped IPv6, or the any-address.
  home.set("skills.execution.fetch_allowed_hosts", ordered_json::array());
  const std::string targets[] = {
      server.url("/page"),
      "HTTP://127.0.0.1:" + port + "/page",
      "http://0x7f000001:" + port + "/page",
      "http://localhost:" + port + "/page",
      "http://[::1]:" + port + "/page",
      "http://[::ffff:127.0.0.1]:" + port + "/page",
      "http://0.0.0.0:" + port + "/page",
  };
  for (const auto& url : targets) {
    const std::string out = fetch_webpage_tool(url);
    EXPECT_TRUE(out.starts_with("ERR: fetch_webpage failed: Refused to connect to ")) << url << out;
  }
  // Allowed by name: the addresses the name resolves to are reachable.
  home.set("skills.execution.fetch_allowed_hosts", ordered_json::array({"localhost"}));
  // Allowing "localhost" by name lets through the addresses that name resolves to.
  EXPECT_TRUE(fetch_webpage_tool("http://localhost:" + port + "/page").starts_with("--- Source: "));
}

// Each address is judged internal or not; the pairs of NAT64 and IPv4-mapped addresses share a
// prefix and differ only in the embedded IPv4 part, so that part decides.
TEST(NetworkGuard, AddressClasses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"0.0.0.0", true},
      {"100.64.0.1", true},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fd00::1", true},
      {"fc12::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"ff02::1", true},
      // Harmless look-alikes: public addresses next to the private ranges.
      {"172.32.0.1", false},
      {"11.0.0.1", false},
      {"192.169.0.1", false},
      {"169.255.0.1", false},
      {"93.184.216.34", false},
      {"8.8.8.8", false},
      {"2606:4700::1111", false},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::808:808", false},
  };
  for (const auto& [text, internal] : cases) {
    // The storage is zeroed, so port and other unused fields are 0 and only family and address
    // matter.
    sockaddr_storage storage{};
    // A colon marks IPv6 text; everything else is parsed as IPv4.
    if (std::string(text).find(':') != std::string::npos) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      in4->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, text, &in4->sin_addr), 1) << text;
    }
    EXPECT_EQ(policy::is_internal_address(reinterpret_cast<sockaddr*>(&storage)), internal) << text;
  }
}

TEST_F(WebToolsTest, SearchNeedsTheKey) {
  // A missing key and an empty key give the same error, and no request reaches the server.
  EXPECT_EQ(tavily_search_tool("q"), "ERR: Missing TAVILY_API_KEY in config env.");
  home.set("env", {{"TAVILY_API_KEY", ""}, {"TAVILY_BASE_URL", server.url()}});
  EXPECT_EQ(tavily_search_tool("q"), "ERR: Missing TAVILY_API_KEY in config env.");
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(WebToolsTest, SearchFormatsResults) {
  // The base URL ends with "/", yet the request path is still "/search".
  home.set("env", {{"TAVILY_API_KEY", "tv-key"}, {"TAVILY_BASE_URL", server.url() + "/"}});
  // The snippet is trimmed. A missing title shows as "(no title)", and an empty content leaves out
  // the Snippet section.
  EXPECT_EQ(tavily_search_tool("what is x", "advanced", 2, false),
            "### Search Results for: what is x\n\n**[1] First**\nURL: https://a\nSnippet:\n"
            "snippet one\n\n**[2] (no title)**\nURL: https://b");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/search");
  EXPECT_EQ(seen[0].authorization, "Bearer tv-key");
  // The request body carries exactly the four fields, with the key sent only as a Bearer header.
  EXPECT_EQ(ordered_json::parse(seen[0].body), (ordered_json{{"query", "what is x"},
                                                             {"search_depth", "advanced"},
                                                             {"max_results", 2},
                                                             {"include_raw_content", false}}));
  // With raw content on, 3500 characters are cut to the first 3000 followed by "...".
  std::string raw = tavily_search_tool("q", "basic", 3, true);
  EXPECT_NE(raw.find("Content:\n" + std::string(3000, 'r') + "...\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvan::skill
