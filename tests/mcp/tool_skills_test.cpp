// MCP tools as skills: search by the words of a request (a server's name
// finds all its tools), results as skill responses, and a tool's error or a
// broken server as a failed response carrying the reason.
#include <gtest/gtest.h>

#include "mcp/server_registry.hpp"
#include "skill/mcp_tools.hpp"
#include "support/mcp_servers.hpp"

namespace quorvan::testing {
namespace {

std::shared_ptr<skill::McpToolSkills> skills_over(std::vector<mcp::ServerConfig> servers) {
  return std::make_shared<skill::McpToolSkills>(
      std::make_shared<mcp::ServerRegistry>(std::move(servers)));
}

TEST(McpToolSkills, NamesSplitIntoServerAndTool) {
  EXPECT_EQ(skill::split_mcp_skill_name("files/read_text_file"),
            std::make_pair(std::string("files"), std::string("read_text_file")));
  // Local skill names hold no "/": they are never taken for a tool.
  EXPECT_FALSE(skill::split_mcp_skill_name("deck_maker"));
  EXPECT_FALSE(skill::split_mcp_skill_name("/x"));
  EXPECT_FALSE(skill::split_mcp_skill_name("x/"));
}

TEST(McpToolSkills, SearchFindsToolsByTheirWords) {
  auto skills = skills_over({fake_stdio_server("ok", 5), fake_stdio_server("exit", 2)});
  EXPECT_TRUE(skills->handles("fake-ok/echo"));
  EXPECT_FALSE(skills->handles("elsewhere/echo"));

  const auto echo = skills->search("please echo my message", 5, {});
  ASSERT_FALSE(echo.empty());
  EXPECT_EQ(echo[0].name, "fake-ok/echo");
  EXPECT_EQ(echo[0].governance.source, "mcp");
  ASSERT_TRUE(echo[0].parameters);
  EXPECT_TRUE((*echo[0].parameters)["properties"].contains("message"));

  // The server's name finds all its tools (at most k); unrelated words none.
  EXPECT_EQ(skills->search("fake ok", 10, {}).size(), 6u);
  EXPECT_EQ(skills->search("fake ok", 2, {}).size(), 2u);
  EXPECT_TRUE(skills->search("weather in paris", 5, {}).empty());
}

TEST(McpToolSkills, ResultsAndFailuresBecomeSkillResponses) {
  auto config = fake_stdio_server("ok", 1);
  config.env["FAKE_SECRET"] = "hunter2-very-secret";
  auto skills = skills_over({config, fake_stdio_server("exit", 2)});

  const auto ok = skills->execute("fake-ok/echo", {{"message", "hi"}, {"request", "say hi"}}, {});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.output, "echo: hi");
  EXPECT_EQ(ok.diagnostics["mcp_server"], "fake-ok");

  const auto failed = skills->execute("fake-ok/fail", ordered_json::object(), {});
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.summary.find("the disk is full"), std::string::npos) << failed.summary;

  const auto timeout = skills->execute("fake-ok/slow", ordered_json::object(), {});
  EXPECT_FALSE(timeout.ok);
  EXPECT_EQ(timeout.status, skill::SkillStatus::TIMEOUT);

  const auto broken = skills->execute("fake-exit/echo", ordered_json::object(), {});
  EXPECT_FALSE(broken.ok);
  EXPECT_NE(broken.summary.find("exited with status 3"), std::string::npos) << broken.summary;

  // What a server returns of its own secrets is masked in the response.
  auto fresh = skills_over({config});
  const auto secret = fresh->execute("fake-ok/env", ordered_json::object(), {});
  EXPECT_TRUE(secret.ok);
  EXPECT_EQ(secret.output, "secret is ********");
}

}  // namespace
}  // namespace quorvan::testing
