/*
 * Checks how provider error text becomes a typed LLM exception and how long the client waits
 * between retries. map_llm_error is driven directly with a table of messages, and retry_wait with
 * attempt numbers and server hints. The fixture's fake server then drives whole client calls, and
 * their requested waits are recorded rather than slept. kind_of turns each exception's dynamic
 * type into a Kind so that a table row can name the subclass it expects. The last tests cover an
 * unreachable server, an unknown provider and keeping keys out of the log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "llm/llm_errors.hpp"
#include "llm_fixture.hpp"
#include "util/logger.hpp"

namespace quorvan::testing {
namespace {

using namespace llm;

// One value per exception subclass the tests tell apart; Generic stands for a plain LLMException
// or any other subclass.
enum class Kind { Timeout, RateLimit, Connection, Authentication, ContentFilter, Generic };

// Tries each subclass in turn with a pointer dynamic_cast, so a mismatch yields null and falls
// through to the next check; an exception that matches none is reported as Generic.
Kind kind_of(const LLMException& e) {
  if (dynamic_cast<const LLMTimeoutError*>(&e)) return Kind::Timeout;
  if (dynamic_cast<const LLMRateLimitError*>(&e)) return Kind::RateLimit;
  if (dynamic_cast<const LLMConnectionError*>(&e)) return Kind::Connection;
  if (dynamic_cast<const LLMAuthenticationError*>(&e)) return Kind::Authentication;
  if (dynamic_cast<const LLMContentFilterError*>(&e)) return Kind::ContentFilter;
  return Kind::Generic;
}

TEST(LLMErrorMapping, FirstMatchingRuleWins) {
  struct Case {
    const char* text;
    Kind kind;
    const char* message;
    bool retryable;
  };
  // Matching ignores case ("Read Timeout", "Moderation") and finds the rule text inside longer
  // messages. Rows whose text could fit two kinds expect Timeout over Connection and RateLimit
  // over Authentication. Timeout, rate-limit, connection and generic errors are retryable;
  // authentication and content-filter errors are not. A generic error keeps the provider's text as
  // its message.
  const Case cases[] = {
      {"Read Timeout while waiting", Kind::Timeout, "LLM request timeout", true},
      {"Connection reset; timeout on retry", Kind::Timeout, "LLM request timeout", true},
      {"Provider returned HTTP 429: slow down", Kind::RateLimit, "Rate limit exceeded", true},
      {"401 but also Rate Limit", Kind::RateLimit, "Rate limit exceeded", true},
      {"Connection error: refused", Kind::Connection, "Connection error", true},
      {"network unreachable", Kind::Connection, "Connection error", true},
      {"Provider returned HTTP 401: bad key", Kind::Authentication, "Authentication failed", false},
      {"HTTP 403 forbidden", Kind::Authentication, "Authentication failed", false},
      {"Authentication required", Kind::Authentication, "Authentication failed", false},
      {"blocked by Moderation", Kind::ContentFilter, "Content filtered", false},
      {"content filter triggered", Kind::ContentFilter, "Content filtered", false},
      {"Provider returned HTTP 500: boom", Kind::Generic, "Provider returned HTTP 500: boom", true},
  };
  // SCOPED_TRACE tags any failure with the row's text. Each mapped exception must carry the model
  // name passed in, here "m1".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = map_llm_error(c.text, "m1", 3.0);
    EXPECT_EQ(kind_of(*e), c.kind);
    EXPECT_EQ(e->message(), c.message);
    EXPECT_EQ(e->retryable(), c.retryable);
    EXPECT_EQ(e->model(), "m1");
  }
  // A bare "429" is enough for the rate-limit rule, and a missing model is accepted. The third
  // argument becomes retry_after; the static_cast relies on this text mapping to the rate-limit
  // type.
  auto limited = map_llm_error("429", std::nullopt, 7.5);
  EXPECT_EQ(static_cast<LLMRateLimitError&>(*limited).retry_after(), 7.5);
}

TEST(LLMRetryWait, BacksOffExponentiallyAndHonoursRetryAfter) {
  RetryConfig config;
  EXPECT_DOUBLE_EQ(retry_wait(config, 0, std::nullopt), 1.0);
  EXPECT_DOUBLE_EQ(retry_wait(config, 1, std::nullopt), 2.0);
  EXPECT_DOUBLE_EQ(retry_wait(config, 2, std::nullopt), 4.0);
  EXPECT_DOUBLE_EQ(retry_wait(config, 10, std::nullopt), 60.0);
  EXPECT_DOUBLE_EQ(retry_wait(config, 0, 5.0), 5.0);
  EXPECT_DOUBLE_EQ(retry_wait(config, 2, 0.5), 4.0);
  EXPECT_DOUBLE_EQ(retry_wait(config, 0, 3600.0), 60.0);
}

// The default retry settings allow four attempts. A 500 is retried with backoff waits of 1, 2 and
// 4 seconds. A 429 carrying a Retry-After of "5" waits 5 each time, because 5 exceeds every
// backoff step. 401, 403 and a moderation 400 fail on the first attempt with no wait.
TEST_F(LLMClientTest, HttpFailuresMapAndRetryAsExpected) {
  struct Case {
    const char* name;
    ordered_json reply;
    Kind kind;
    std::size_t attempts;
    std::vector<double> waits;
  };
  const std::vector<Case> cases = {
      {"server error", fake::error(500, "boom"), Kind::Generic, 4, {1, 2, 4}},
      {"rate limit", fake::error(429, "slow down", "5"), Kind::RateLimit, 4, {5, 5, 5}},
      {"unauthorised", fake::error(401, "bad key"), Kind::Authentication, 1, {}},
      {"forbidden", fake::error(403, "nope"), Kind::Authentication, 1, {}},
      {"filtered", fake::error(400, "flagged by moderation"), Kind::ContentFilter, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client();
    server_.clear_requests();
    // One queued reply per expected attempt. The request count checked below shows whether the
    // client stopped at the right attempt.
    for (std::size_t i = 0; i < c.attempts; ++i) server_.enqueue(c.reply);
    // Each client made by this fixture appends to the same recorded list, so only the entries
    // added after this mark belong to this case.
    std::size_t waits_before = sleeps().size();
    try {
      client->async_chat(user_message("hi"));
      ADD_FAILURE() << "no error";
    } catch (const LLMException& e) {
      EXPECT_EQ(kind_of(e), c.kind) << e.what();
      if (c.kind == Kind::Generic) {
        // A generic failure keeps the HTTP status and the provider's message in what().
        EXPECT_NE(std::string(e.what()).find("HTTP 500: boom"), std::string::npos);
      }
    }
    EXPECT_EQ(server_.chat_requests().size(), c.attempts);
    auto all = sleeps();
    EXPECT_EQ(std::vector<double>(all.begin() + waits_before, all.end()), c.waits);
  }
}

// The 500 and the 429 (which carries no retry-after) are followed by success. Attempts 0 and 1
// therefore wait 1 and 2 seconds, and the third reply is returned.
TEST_F(LLMClientTest, RetriesUntilASuccess) {
  auto client = make_client();
  server_.enqueue(fake::error(500, "boom"));
  server_.enqueue(fake::error(429, "slow"));
  server_.enqueue(fake::text("finally"));

  EXPECT_EQ(client->async_chat(user_message("hi")).text(), "finally");
  EXPECT_EQ(sleeps(), (std::vector<double>{1, 2}));
}

// The profile timeout is 1 s, the reply is delayed 5 s and no retries are allowed. The 2.5 s bound
// shows the call gave up at its timeout and did not wait for the reply.
TEST_F(LLMClientTest, AStalledReplyTimesOutWithinTheProfileTimeout) {
  auto client = make_client({{"timeout", 1}}, RetryConfig{.max_retries = 0});
  server_.enqueue({{"content", "late"}, {"delay_ms", 5000}});

  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client->async_chat(user_message("hi")), LLMTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// Nothing listens on port 1. With one retry, the connection error is retried once after a single 1
// s wait and then thrown.
TEST_F(LLMClientTest, UnreachableServerIsAConnectionError) {
  auto client = make_client({{"base_url", "http://127.0.0.1:1/v1"}}, RetryConfig{.max_retries = 1});
  EXPECT_THROW(client->async_chat(user_message("hi")), LLMConnectionError);
  EXPECT_EQ(sleeps(), (std::vector<double>{1}));
}

// The "nowhere/" prefix names no known provider and the base URL is null. The error must name the
// provider, be non-retryable, and cause no wait.
TEST_F(LLMClientTest, UnknownProviderWithoutBaseUrlFailsWithoutRetrying) {
  auto client = make_client({{"model", "nowhere/model-x"}, {"base_url", nullptr}});
  try {
    client->async_chat(user_message("hi"));
    FAIL() << "no error";
  } catch (const LLMException& e) {
    EXPECT_FALSE(e.retryable());
    EXPECT_NE(std::string(e.what()).find("nowhere"), std::string::npos);
  }
  EXPECT_TRUE(sleeps().empty());
}

// This covers a rejected call (401 is not retried even with a retry allowed), a successful call
// and a streamed call, all with debug logging sent to a captured stream. The prompt text must
// appear in the log, which shows requests are logged. Neither the profile's API key nor the extra
// header's value may appear.
TEST_F(LLMClientTest, ApiKeyNeverReachesTheLog) {
  auto client = make_client({{"extra_headers", {{"X-Api-Key", "sk-header-secret"}}}},
                            RetryConfig{.max_retries = 1});
  server_.enqueue(fake::error(401, "bad key"));
  server_.enqueue(fake::text("ok"));
  server_.enqueue(fake::text("streamed ok"));
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto log = get_logger();
  auto level = log->level();
  log->sinks().push_back(sink);
  log->set_level(spdlog::level::debug);

  EXPECT_THROW(client->async_chat(user_message("trace me")), LLMAuthenticationError);
  client->async_chat(user_message("trace me"));
  client->async_stream_chat(user_message("trace me"), [](const LLMStreamChunk&) {});

  // The shared logger's sink and level are restored so later tests do not write into this stream
  // once it is gone.
  log->sinks().pop_back();
  log->set_level(level);
  std::string text = captured.str();
  EXPECT_NE(text.find("trace me"), std::string::npos);
  EXPECT_EQ(text.find("sk-test-123"), std::string::npos);
  EXPECT_EQ(text.find("sk-header-secret"), std::string::npos);
}

}  // namespace
}  // namespace quorvan::testing
