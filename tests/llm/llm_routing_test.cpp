/*
 * Checks routing and request building. route_model prefixes a bare model with a provider chosen
 * from the base URL. build_chat_request picks the endpoint from that prefix and sends the model
 * without it. normalize_messages rewrites later system messages, and parse_retry_after reads
 * Retry-After values. A fixture test confirms that a prefixed-by-default model still goes to the
 * configured base URL.
 */
#include <gtest/gtest.h>

#include "llm/chat_provider.hpp"
#include "llm/routing.hpp"
#include "llm_fixture.hpp"

namespace quorvan::testing {
namespace {

using namespace llm;

TEST(ModelRouting, PrefixFollowsTheBaseUrl) {
  struct Case {
    std::string model;
    std::optional<std::string> base_url;
    std::string expected;
  };
  // Known hosts decide the prefix. An uppercase host, a local address, no URL or an empty one all
  // fall back to "anthropic/". A model that already contains a slash is returned unchanged
  // whatever the URL.
  const Case cases[] = {
      {"gpt-4o", "https://api.openai.com/v1", "openai/gpt-4o"},
      {"claude-x", "https://api.anthropic.com/v1", "anthropic/claude-x"},
      {"m", "https://openrouter.ai/api/v1", "openrouter/m"},
      {"m", "https://openrouter.ai/openai", "openrouter/m"},  // checked in order
      {"m", "https://api.anthropic.com/openai", "anthropic/m"},
      {"m", "https://API.OPENAI.COM/v1", "anthropic/m"},  // case-sensitive
      {"m", "http://127.0.0.1:8000/v1", "anthropic/m"},
      {"m", std::nullopt, "anthropic/m"},
      {"m", "", "anthropic/m"},
      {"deepseek/deepseek-chat", "https://api.openai.com/v1", "deepseek/deepseek-chat"},
      {"openrouter/openai/gpt-4o", std::nullopt, "openrouter/openai/gpt-4o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " @ " + c.base_url.value_or("(none)"));
    EXPECT_EQ(route_model(c.model, c.base_url), c.expected);
  }
}

TEST(ModelRouting, ProviderPrefixPicksTheEndpointAndLeavesTheModelField) {
  struct Case {
    std::string model;
    std::string url;
    std::string sent_model;
  };
  // The prefix picks a default host and only its first segment is removed:
  // "openrouter/openai/gpt-4o" sends "openai/gpt-4o".
  const Case cases[] = {
      {"openai/gpt-4o", "https://api.openai.com/v1/chat/completions", "gpt-4o"},
      {"anthropic/claude-sonnet-4-20250514", "https://api.anthropic.com/v1/chat/completions",
       "claude-sonnet-4-20250514"},
      {"openrouter/openai/gpt-4o", "https://openrouter.ai/api/v1/chat/completions",
       "openai/gpt-4o"},
      {"moonshot/kimi-k2-0905-preview", "https://api.moonshot.cn/v1/chat/completions",
       "kimi-k2-0905-preview"},
      {"deepseek/deepseek-chat", "https://api.deepseek.com/v1/chat/completions", "deepseek-chat"},
      {"local/qwen2.5-7b-instruct", "http://127.0.0.1:8000/v1/chat/completions",
       "qwen2.5-7b-instruct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ProviderRequest request;
    request.model = c.model;
    http::Request built = build_chat_request(request);
    EXPECT_EQ(built.url, c.url);
    EXPECT_EQ(ordered_json::parse(built.body)["model"], c.sent_model);
  }
  // An explicit base URL overrides the prefix's host. Its trailing slash is not doubled when
  // "chat/completions" is appended.
  ProviderRequest with_base;
  with_base.model = "openai/gpt-4o";
  with_base.base_url = "http://proxy.local/v1/";
  EXPECT_EQ(build_chat_request(with_base).url, "http://proxy.local/v1/chat/completions");
}

// A system message at index 0 is kept as it is, and so are other roles, including their "name" and
// null content. Every later system message becomes a user message whose content is "[System]: "
// followed by the old content, with its "name" dropped. Non-string content is written as compact
// JSON.
TEST(MessageNormalisation, OnlyLaterSystemMessagesChange) {
  ordered_json messages = ordered_json::parse(R"([
    {"role": "system", "content": "first"},
    {"role": "user", "content": "u", "name": "bob"},
    {"role": "system", "content": "second", "name": "x"},
    {"role": "assistant", "content": null, "tool_calls": []},
    {"role": "system", "content": [{"type": "text", "text": "parts"}]}
  ])");
  ordered_json out = normalize_messages(messages);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], messages[0]);
  EXPECT_EQ(out[1], messages[1]);
  EXPECT_EQ(out[2], (ordered_json{{"role", "user"}, {"content", "[System]: second"}}));
  EXPECT_EQ(out[3], messages[3]);
  EXPECT_EQ(out[4]["role"], "user");
  EXPECT_EQ(out[4]["content"], R"([System]: [{"type":"text","text":"parts"}])");

  // A first message that is not a system message leaves a later one changed too.
  ordered_json late =
      ordered_json::parse(R"([{"role":"user","content":"q"},{"role":"system","content":"s"}])");
  // Only index 0 may stay a system message. A later one is rewritten even when the first message
  // is a user message.
  EXPECT_EQ(normalize_messages(late)[1]["content"], "[System]: s");
}

// The fake server's URL matches no known host, yet the request reaches it and carries the bare
// model name.
TEST_F(LLMClientTest, BareModelWithOpenAiLikeBaseUrlIsSentAsIs) {
  // The fake server's URL names no provider: the model routes as anthropic/
  // but the base URL still decides where the request goes.
  auto client = make_client({{"model", "gpt-test"}});
  EXPECT_EQ(client->routed_model(), "anthropic/gpt-test");
  server_.enqueue(fake::text("ok"));
  client->async_chat(user_message("hi"));
  EXPECT_EQ(server_.chat_requests().at(0).json()["model"], "gpt-test");
}

TEST(RetryAfter, SecondsAndDates) {
  // A number of seconds is accepted with surrounding blanks. Text that is neither a number nor a
  // date gives no value, and a date already in the past gives 0 rather than a negative wait.
  EXPECT_EQ(parse_retry_after("5"), 5.0);
  EXPECT_EQ(parse_retry_after(" 1.5 "), 1.5);
  EXPECT_FALSE(parse_retry_after("soon").has_value());
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), 0.0);  // in the past
}

}  // namespace
}  // namespace quorvan::testing
