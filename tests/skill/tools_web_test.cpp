#include <gtest/gtest.h>

#include "local_http_server.hpp"
#include "sandbox_fixture.hpp"
#include "skill/tools/web_tools.hpp"

namespace quorvan::skill {
namespace {

using testing::LocalHttpServer;
using testing::SandboxHome;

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

TEST(HtmlToMarkdown, MainContentWithAtxHeadings) {
  EXPECT_EQ(html_to_markdown(kPage),
            "# Main title\n\nFirst **bold** and [a link](https://example.com/doc).\n\n## List\n\n"
            "* one\n* two\n\n```\ncode line 1\ncode line 2\n```");
  EXPECT_EQ(html_to_markdown("<html><body><article><h3>A</h3>text</article><p>x</p></body>"),
            "### A\n\ntext");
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
    server.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop");
    });
    server.server().Get("/to-page", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/page");
    });
    server.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(FETCH_MAX_BODY_BYTES + 1024, 'a'), "text/html");
    });
    server.server().Post("/search", [](const httplib::Request&, httplib::Response& res) {
      ordered_json answer = {{"results",
                              {{{"title", "First"},
                                {"url", "https://a"},
                                {"content", "  snippet one  "},
                                {"raw_content", std::string(3500, 'r')}},
                               {{"url", "https://b"}, {"content", ""}}}}};
      res.set_content(answer.dump(), "application/json");
    });
    server.start();
  }

  SandboxHome home{false};
  LocalHttpServer server;
};

TEST_F(WebToolsTest, FetchesAPageAsMarkdown) {
  const std::string url = server.url("/to-page");
  std::string out = fetch_webpage_tool(url);
  EXPECT_TRUE(out.starts_with("--- Source: " + url + " ---\n# Main title\n\n")) << out;
  auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.front().user_agent.starts_with("Mozilla/5.0 (Windows NT 10.0"));
  EXPECT_EQ(fetch_webpage_tool(server.url("/latin")),
            "--- Source: " + server.url("/latin") + " ---\ncafé");
}

TEST_F(WebToolsTest, FetchFailures) {
  EXPECT_EQ(fetch_webpage_tool(server.url("/missing")),
            "ERR: fetch_webpage failed: Client error '404 Not Found' for url '" +
                server.url("/missing") + "'");
  EXPECT_TRUE(fetch_webpage_tool(server.url("/loop")).starts_with("ERR: fetch_webpage failed: "));
  EXPECT_TRUE(fetch_webpage_tool(server.url("/huge")).starts_with("ERR: fetch_webpage failed: "));
  for (const char* url : {"file:///etc/passwd", "ftp://host/x", "javascript:alert(1)"}) {
    EXPECT_TRUE(fetch_webpage_tool(url).starts_with(
        "ERR: fetch_webpage failed: only http and https URLs can be fetched"))
        << url;
  }
}

TEST_F(WebToolsTest, SearchNeedsTheKey) {
  EXPECT_EQ(tavily_search_tool("q"), "ERR: Missing TAVILY_API_KEY in config env.");
  home.set("env", {{"TAVILY_API_KEY", ""}, {"TAVILY_BASE_URL", server.url()}});
  EXPECT_EQ(tavily_search_tool("q"), "ERR: Missing TAVILY_API_KEY in config env.");
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(WebToolsTest, SearchFormatsResults) {
  home.set("env", {{"TAVILY_API_KEY", "tv-key"}, {"TAVILY_BASE_URL", server.url() + "/"}});
  EXPECT_EQ(tavily_search_tool("what is x", "advanced", 2, false),
            "### Search Results for: what is x\n\n**[1] First**\nURL: https://a\nSnippet:\n"
            "snippet one\n\n**[2] (no title)**\nURL: https://b");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/search");
  EXPECT_EQ(seen[0].authorization, "Bearer tv-key");
  EXPECT_EQ(ordered_json::parse(seen[0].body), (ordered_json{{"query", "what is x"},
                                                             {"search_depth", "advanced"},
                                                             {"max_results", 2},
                                                             {"include_raw_content", false}}));
  std::string raw = tavily_search_tool("q", "basic", 3, true);
  EXPECT_NE(raw.find("Content:\n" + std::string(3000, 'r') + "...\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvan::skill
