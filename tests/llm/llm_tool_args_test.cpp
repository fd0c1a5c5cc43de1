/*
 * Covers tool-call argument handling. repair_tool_arguments turns near-JSON text into an object,
 * and parse_tool_calls keeps the usable calls from a raw list while dropping broken ones
 * individually. A fixture test checks that tool calls in a non-streamed reply are repaired or
 * dropped the same way.
 */
#include <gtest/gtest.h>

#include "llm/tool_args.hpp"
#include "llm_fixture.hpp"

namespace quorvan::testing {
namespace {

using namespace llm;

TEST(ToolArgumentRepair, EachStepRepairsWhatItShould) {
  struct Case {
    const char* name;
    std::string text;
    ordered_json expected;
  };
  // Each row needs one kind of repair: appending a closing brace, skipping text before the first
  // brace, stripping carriage returns and trailing blanks, or turning single quotes into double
  // quotes and dropping a trailing comma. The last row needs several at once. Text that stays
  // unparseable, or that parses to a non-object, throws std::runtime_error.
  const Case cases[] = {
      {"valid", R"({"a": 1, "b": [1, 2]})", {{"a", 1}, {"b", {1, 2}}}},
      {"missing closing brace", R"({"path": "/tmp/x")", {{"path", "/tmp/x"}}},
      {"prose before the brace", R"(Here you go: {"q": "rain"})", {{"q", "rain"}}},
      {"carriage returns and trailing blanks", "{\"a\":\r\n 1\r\n  \n", {{"a", 1}}},
      {"single quotes and trailing comma",
       "{'city': 'Paris', 'days': 3, }",
       {{"city", "Paris"}, {"days", 3}}},
      {"single quotes, prose and no brace", "args: {'k': 'v',", {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_tool_arguments(c.text), c.expected);
  }
  EXPECT_THROW(repair_tool_arguments("{not json at all"), std::runtime_error);
  EXPECT_THROW(repair_tool_arguments("[1, 2]"), std::runtime_error);
}

TEST(ToolCallParsing, ABrokenCallIsDroppedAlone) {
  // Call "b" is dropped for unparseable arguments and "c" for having no function. The fourth call
  // keeps empty id and name and uses its object arguments as given. Call "e" has blank arguments,
  // which become an empty object, so three calls remain.
  ordered_json raw = ordered_json::parse(R"([
    {"id": "a", "type": "function", "function": {"name": "f", "arguments": "{\"x\": 1}"}},
    {"id": "b", "type": "function", "function": {"name": "g", "arguments": "{broken"}},
    {"id": "c", "type": "function"},
    {"type": "function", "function": {"arguments": {"y": 2}}},
    {"id": "e", "function": {"name": "h", "arguments": "   "}}
  ])");
  auto calls = parse_tool_calls(raw);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].to_dict(),
            (ordered_json{{"id", "a"}, {"name", "f"}, {"arguments", {{"x", 1}}}}));
  EXPECT_EQ(calls[1].to_dict(),
            (ordered_json{{"id", ""}, {"name", ""}, {"arguments", {{"y", 2}}}}));
  EXPECT_EQ(calls[2].arguments, ordered_json::object());
}

TEST_F(LLMClientTest, NonStreamedToolCallsAreRepairedOrDropped) {
  auto client = make_client();
  // "t1" lacks its closing brace and is repaired, "t2" cannot be repaired and is dropped, and "t3"
  // already holds an object. The reply keeps the other two calls in order.
  server_.enqueue(
      fake::tool_calls({fake::tool_call("t1", "execute_skill", "{\"skill_name\": \"pdf\""),
                        fake::tool_call("t2", "search_skill", "{{{"),
                        fake::tool_call("t3", "search_skill", ordered_json{{"q", 1}})}));

  LLMResponse r = client->async_chat(user_message("hi"));

  EXPECT_EQ(r.finish_reason, "tool_calls");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].arguments, (ordered_json{{"skill_name", "pdf"}}));
  EXPECT_EQ(r.tool_calls[1].id, "t3");
  EXPECT_EQ(r.tool_calls[1].arguments, (ordered_json{{"q", 1}}));
}

}  // namespace
}  // namespace quorvan::testing
