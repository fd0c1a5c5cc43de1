#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "llm/circuit_breaker.hpp"
#include "llm_fixture.hpp"

namespace quorvan::testing {
namespace {

using namespace llm;

void fail_once(LLMClient& client) {
  EXPECT_THROW(client.async_chat(user_message("hi")), LLMException);
}

TEST_F(LLMClientTest, BreakerOpensAfterFiveFailedSequencesAndRecovers) {
  auto client = make_client({}, RetryConfig{.max_retries = 0});
  const auto& breaker = client->circuit_breaker();

  // A success while closed leaves the failure count alone.
  server_.enqueue(fake::error(500, "boom"));
  fail_once(*client);
  server_.enqueue(fake::text("ok"));
  client->async_chat(user_message("hi"));
  EXPECT_EQ(breaker.failures(), 1);
  EXPECT_EQ(breaker.state(), "closed");

  // The fifth failure opens it, however long after the first.
  for (int i = 0; i < 4; ++i) {
    now_ += 3600;
    server_.enqueue(fake::error(500, "boom"));
    fail_once(*client);
  }
  EXPECT_EQ(breaker.state(), "open");
  EXPECT_EQ(breaker.failures(), 5);

  // Open: rejected at once, without a request and without counting.
  const double recovery = CircuitBreakerConfig{}.recovery_timeout;
  std::size_t sent = server_.chat_requests().size();
  now_ += recovery;  // not more than the recovery time-out
  try {
    client->async_chat(user_message("hi"));
    FAIL() << "not rejected";
  } catch (const LLMConnectionError& e) {
    EXPECT_STREQ(e.what(), "Circuit breaker is open");
  }
  EXPECT_EQ(server_.chat_requests().size(), sent);
  EXPECT_EQ(breaker.failures(), 5);

  // After the recovery time-out a trial call is admitted; a failure reopens.
  now_ += 0.5;
  server_.enqueue(fake::error(500, "boom"));
  fail_once(*client);
  EXPECT_EQ(breaker.state(), "open");

  // The next trial succeeds and closes the breaker.
  now_ += recovery + 0.5;
  server_.enqueue(fake::text("back"));
  EXPECT_EQ(client->async_chat(user_message("hi")).text(), "back");
  EXPECT_EQ(breaker.state(), "closed");
  EXPECT_EQ(breaker.failures(), 0);
}

TEST_F(LLMClientTest, OneExhaustedRetrySequenceIsOneBreakerFailure) {
  auto client = make_client();
  for (int i = 0; i < 4; ++i) server_.enqueue(fake::error(500, "boom"));
  fail_once(*client);
  EXPECT_EQ(server_.chat_requests().size(), 4u);
  EXPECT_EQ(client->circuit_breaker().failures(), 1);
}

TEST(CircuitBreakerTest, HalfOpenAdmitsAtMostThreeTrialCalls) {
  double now = 0;
  CircuitBreaker breaker({.failure_threshold = 1}, [&] { return now; });
  EXPECT_THROW(breaker.call([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(breaker.state(), "open");
  now = 3;

  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int inside = 0;
  std::vector<std::thread> trials;
  for (int i = 0; i < 3; ++i) {
    trials.emplace_back([&] {
      breaker.call([&] {
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      });
    });
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inside == 3; });
  }
  EXPECT_EQ(breaker.state(), "half-open");
  try {
    breaker.call([] {});
    ADD_FAILURE() << "fourth trial admitted";
  } catch (const LLMConnectionError& e) {
    EXPECT_STREQ(e.what(), "Circuit breaker half-open limit reached");
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : trials) t.join();
  EXPECT_EQ(breaker.state(), "closed");
}

TEST(CircuitBreakerTest, CancelledHalfOpenTrialsGiveTheirSlotBack) {
  double now = 0;
  CircuitBreaker breaker({.failure_threshold = 1}, [&] { return now; });
  EXPECT_THROW(breaker.call([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  now = 3;
  for (int i = 0; i < 5; ++i) {
    EXPECT_THROW(breaker.call([] { throw Cancelled(); }), Cancelled);
    EXPECT_EQ(breaker.state(), "half-open");
    EXPECT_EQ(breaker.half_open_calls(), 0);
  }
  breaker.call([] {});  // still admitted, and it closes the breaker
  EXPECT_EQ(breaker.state(), "closed");
}

// The open period is seconds, not half a minute: a model that is back gets
// its first trial call promptly, one that is still down is not hammered.
TEST(CircuitBreakerTest, HalfOpensWithinSecondsOfOpening) {
  EXPECT_LE(CircuitBreakerConfig{}.recovery_timeout, 3.0);
  double now = 0;
  CircuitBreaker breaker({.failure_threshold = 1}, [&] { return now; });
  EXPECT_THROW(breaker.call([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  struct Step {
    double at;
    bool admitted;
  };
  // Just before the period ends a call is still rejected without running;
  // just after, it runs (and here fails, which reopens the breaker).
  for (const Step& step : {Step{1.9, false}, Step{2.1, true}, Step{3.0, false}, Step{4.2, true}}) {
    now = step.at;
    bool ran = false;
    try {
      breaker.call([&] {
        ran = true;
        throw std::runtime_error("still down");
      });
    } catch (const LLMConnectionError&) {
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ran, step.admitted) << step.at;
    EXPECT_EQ(breaker.state(), "open") << step.at;
  }
  now = 6.5;
  breaker.call([] {});
  EXPECT_EQ(breaker.state(), "closed");
}

}  // namespace
}  // namespace quorvan::testing
