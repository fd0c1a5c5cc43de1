/*
 * Tests for LLMClient, built on the LLMClientTest fixture. make_client builds a client from
 * profile overrides and optional retry and breaker settings, server_ hands back queued replies in
 * order and records each chat request, and fixed_token_count_ sets the input size the client works
 * with. Each test queues replies, calls async_chat, then checks the returned LLMResponse or the
 * JSON bodies and headers the fake server received.
 */
#include <gtest/gtest.h>

#include "llm/llm_client.hpp"
#include "llm_fixture.hpp"

namespace quorvan::testing {
namespace {

using llm::ChatOptions;

// These expectations show the fixture's profile defaults: model openai/gpt-test, key sk-test-123
// and temperature 0.5. Usage 12 + 3 is reported as total_tokens 15.
TEST_F(LLMClientTest, NonStreamedReplyCarriesContentUsageAndConfiguredModel) {
  auto client = make_client();
  server_.enqueue(fake::text("Hello there", fake::usage(12, 3)));

  llm::LLMResponse r = client->async_chat(user_message("hi"));

  EXPECT_EQ(r.text(), "Hello there");
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_FALSE(r.has_tool_calls());
  EXPECT_EQ(r.model, "openai/gpt-test");
  EXPECT_EQ(r.usage["total_tokens"], 15);
  EXPECT_EQ(r.raw_response["object"], "chat.completion");

  auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test-123");
  ordered_json body = requests[0].json();
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this list is the order of the fields in the sent body.
  for (const auto& [key, _] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"model", "messages", "max_tokens", "temperature", "stream"}));
  EXPECT_EQ(body["model"], "gpt-test");  // provider prefix removed
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["messages"], user_message("hi"));
}

TEST_F(LLMClientTest, SystemTextGoesFirstAndToolsAndProfileExtrasAreSent) {
  // The profile's extra_headers go out as HTTP headers, and its extra_body keys are merged into
  // the request body.
  auto client = make_client(
      {{"extra_headers", {{"X-Team", "blue"}}}, {"extra_body", {{"top_p", 0.9}, {"seed", 7}}}});
  server_.enqueue(fake::text("ok"));
  ChatOptions options;
  options.system = "be brief";
  options.tools =
      ordered_json::array({{{"type", "function"}, {"function", {{"name", "execute_skill"}}}}});
  // Both keys collide: seed with the profile's extra_body, and temperature with the profile
  // default of 0.5.
  options.extra = {{"seed", 42}, {"temperature", 0.1}};

  client->async_chat(user_message("hi"), options);

  auto request = server_.chat_requests().at(0);
  ordered_json body = request.json();
  EXPECT_EQ(body["messages"][0], (ordered_json{{"role", "system"}, {"content", "be brief"}}));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(body["tools"], options.tools);
  EXPECT_EQ(body["top_p"], 0.9);
  EXPECT_EQ(body["seed"], 42);  // the caller's extras win over the profile's
  // The caller's 0.1 replaces the profile's temperature of 0.5 in the same way.
  EXPECT_EQ(body["temperature"], 0.1);
  EXPECT_EQ(request.header("x-team"), "blue");
}

// Only a leading system message is sent as a system message. A later one becomes a user message
// whose content has the prefix "[System]: ", and every field other than role and content, such as
// name, is dropped.
TEST_F(LLMClientTest, LaterSystemMessagesReachTheProviderAsUserMessages) {
  auto client = make_client();
  server_.enqueue(fake::text("ok"));
  ordered_json messages = ordered_json::array({
      {{"role", "system"}, {"content", "rules"}},
      {{"role", "user"}, {"content", "q"}},
      {{"role", "system"}, {"content", "hint"}, {"name", "dropped"}},
  });

  client->async_chat(messages);

  ordered_json sent = server_.chat_requests().at(0).json()["messages"];
  EXPECT_EQ(sent[0], messages[0]);
  EXPECT_EQ(sent[2], (ordered_json{{"role", "user"}, {"content", "[System]: hint"}}));
}

// name becomes the suffix of the test name. extra is passed as ChatOptions.extra, and expected is
// the max_tokens the body must carry.
struct ReplyLimitCase {
  const char* name;
  std::int64_t context_window;
  std::int64_t max_tokens;
  std::int64_t input_tokens;
  ordered_json extra;
  std::int64_t expected;
};

class ReplyLimitTest : public LLMClientTest,
                       public ::testing::WithParamInterface<ReplyLimitCase> {};

TEST_P(ReplyLimitTest, SendsTheComputedLimit) {
  const auto& c = GetParam();
  auto client = make_client({{"context_window", c.context_window}, {"max_tokens", c.max_tokens}});
  // The client treats the input as this many tokens, whatever the messages hold.
  fixed_token_count_ = c.input_tokens;
  server_.enqueue(fake::text("ok"));
  ChatOptions options;
  options.extra = c.extra;

  client->async_chat(user_message("hi"), options);

  EXPECT_EQ(server_.chat_requests().at(0).json()["max_tokens"], c.expected);
}

// The limit is the smaller of max_tokens and the window minus the input, raised to at least 256.
// Fits: 32000-100 leaves more than 4096, so 4096 is sent. CappedByWindow: 8000-5000 gives 3000.
// FloorOf256: 8000-7900 gives 100, raised to 256. InputBeyondWindow: the difference is negative,
// so 256 is sent. CallerOverrides: an explicit max_tokens of 800 replaces the computed value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyLimitTest,
    ::testing::Values(
        ReplyLimitCase{"Fits", 32000, 4096, 100, ordered_json::object(), 4096},
        ReplyLimitCase{"CappedByWindow", 8000, 4096, 5000, ordered_json::object(), 3000},
        ReplyLimitCase{"FloorOf256", 8000, 4096, 7900, ordered_json::object(), 256},
        ReplyLimitCase{"InputBeyondWindow", 8000, 4096, 9000, ordered_json::object(), 256},
        ReplyLimitCase{"CallerOverrides", 8000, 4096, 7900, {{"max_tokens", 800}}, 800}),
    [](const auto& info) { return info.param.name; });

TEST_F(LLMClientTest, KnownModelsDetectTheirContextWindow) {
  // gpt-4o is known (128000); the profile's 8000 would otherwise cap the reply.
  auto client = make_client({{"model", "openai/gpt-4o"}, {"context_window", 8000}});
  EXPECT_EQ(client->settings().context_window, 128000);
  fixed_token_count_ = 7900;
  server_.enqueue(fake::text("ok"));
  client->async_chat(user_message("hi"));
  // 128000-7900 leaves far more room than the profile's max_tokens of 1000, so 1000 is sent. With
  // the 8000 window it would have been floored to 256.
  EXPECT_EQ(server_.chat_requests().at(0).json()["max_tokens"], 1000);

  // A model the client does not know keeps the window given in the profile.
  auto unknown = make_client({{"model", "openai/no-such-model"}, {"context_window", 8000}});
  EXPECT_EQ(unknown->settings().context_window, 8000);
}

// Reasoning models, including one named behind an openrouter/openai/ prefix, get
// max_completion_tokens instead of max_tokens and are sent no temperature.
TEST_F(LLMClientTest, ReasoningModelsGetNoParametersTheyRefuse) {
  struct Case {
    const char* model;
    bool reasoning;
  } cases[] = {{"openai/o3-mini", true}, {"openrouter/openai/o1", true}, {"openai/gpt-4o", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Recorded requests are cleared so that at(0) is this iteration's request.
    server_.clear_requests();
    auto client = make_client({{"model", c.model}, {"context_window", 8000}});
    server_.enqueue(fake::text("ok"));
    client->async_chat(user_message("hi"));
    ordered_json body = server_.chat_requests().at(0).json();
    EXPECT_EQ(body.contains("max_tokens"), !c.reasoning);
    EXPECT_EQ(body.contains("max_completion_tokens"), c.reasoning);
    EXPECT_EQ(body.contains("temperature"), !c.reasoning);
  }
}

TEST_F(LLMClientTest, AParameterRefusedByNameIsDroppedOnceOutsideTheBreaker) {
  struct Case {
    const char* error;
    const char* dropped;  // nullptr: not a refusal, the error stands
  } cases[] = {
      {"Unsupported parameter: 'max_tokens' is not supported with this model. Use "
       "'max_completion_tokens' instead.",
       "max_tokens"},
      {"Unsupported value: 'temperature' does not support 0.7 with this model.", "temperature"},
      {"Unrecognized request argument supplied: \"tools\"", "tools"},
      {"Invalid value for 'max_tokens': must be positive.", nullptr},
  };
  const ordered_json tools = {{{"type", "function"}, {"function", {{"name", "f"}}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server_.clear_requests();
    // With no retries and a failure threshold of 1, any failure counted by the breaker would open
    // it. The closed state checked at the end therefore shows that the refusal and its resend stay
    // outside the breaker.
    auto client = make_client({}, llm::RetryConfig{.max_retries = 0}, {.failure_threshold = 1});
    server_.enqueue(fake::error(400, c.error));
    server_.enqueue(fake::text("ok"));
    // An error that does not refuse a parameter by name is raised after one request, and the
    // second queued reply is never fetched.
    if (!c.dropped) {
      EXPECT_THROW(client->async_chat(user_message("hi"), {.tools = tools}), llm::LLMException);
      EXPECT_EQ(server_.chat_requests().size(), 1u);
      continue;
    }
    EXPECT_EQ(client->async_chat(user_message("hi"), {.tools = tools}).text(), "ok");
    ASSERT_EQ(server_.chat_requests().size(), 2u);
    ordered_json first = server_.chat_requests()[0].json(),
                 second = server_.chat_requests()[1].json();
    EXPECT_TRUE(first.contains(c.dropped));
    EXPECT_FALSE(second.contains(c.dropped));
    // When max_tokens is refused, its value moves to max_completion_tokens, here the profile's
    // 1000.
    if (std::string(c.dropped) == "max_tokens") EXPECT_EQ(second["max_completion_tokens"], 1000);
    EXPECT_EQ(client->circuit_breaker().failures(), 0);
    EXPECT_EQ(client->circuit_breaker().state(), "closed");
  }
}

TEST_F(LLMClientTest, LoadConfigPicksUpAChangedProfile) {
  auto client = make_client();
  write_profile({{"model", "openai/other-model"}, {"temperature", 0.2}});
  EXPECT_EQ(client->settings().model, "openai/gpt-test");

  // Settings change only on this explicit reload, not when the file on disk changes.
  client->_load_config();

  EXPECT_EQ(client->settings().model, "openai/other-model");
  EXPECT_EQ(client->settings().temperature, 0.2);
}

TEST_F(LLMClientTest, LoadConfigFailureIsRaised) {
  auto client = make_client();
  write_file(config_path_, "{ not json");

  // The parse error propagates, and the settings loaded earlier are kept.
  EXPECT_THROW(client->_load_config(), std::exception);
  EXPECT_EQ(client->settings().model, "openai/gpt-test");  // the old settings stand
}

TEST_F(LLMClientTest, NoChoicesGivesAnEmptyResponse) {
  auto client = make_client();
  // raw_body sends this exact text. An empty choices array leaves content, finish_reason and
  // tool_calls empty, but usage is still read.
  server_.enqueue({{"raw_body", R"({"id":"x","choices":[],"usage":{"total_tokens":1}})"}});

  llm::LLMResponse r = client->async_chat(user_message("hi"));

  EXPECT_FALSE(r.content.has_value());
  EXPECT_FALSE(r.finish_reason.has_value());
  EXPECT_TRUE(r.tool_calls.empty());
  EXPECT_EQ(r.usage["total_tokens"], 1);
}

}  // namespace
}  // namespace quorvan::testing
