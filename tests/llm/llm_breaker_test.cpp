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
  std::size_t sent = server_.chat_requests().size();
  now_ += 30;  // not more than the recovery time-out
  try {
    client->async_chat(user_message("hi"));
    FAIL() << "not rejected";
  } catch (const LLMConnectionError& e) {
    EXPECT_STREQ(e.what(), "Circuit breaker is open");
  }
  EXPECT_EQ(server_.chat_requests().size(), sent);
  EXPECT_EQ(breaker.failures(), 5);

  // After the recovery time-out a trial call is admitted; a failure reopens.
  now_ += 1;
  server_.enqueue(fake::error(500, "boom"));
  fail_once(*client);
  EXPECT_EQ(breaker.state(), "open");

  // The next trial succeeds and closes the breaker.
  now_ += 31;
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
  now = 31;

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
  now = 31;
  for (int i = 0; i < 5; ++i) {
    EXPECT_THROW(breaker.call([] { throw Cancelled(); }), Cancelled);
    EXPECT_EQ(breaker.state(), "half-open");
    EXPECT_EQ(breaker.half_open_calls(), 0);
  }
  breaker.call([] {});  // still admitted, and it closes the breaker
  EXPECT_EQ(breaker.state(), "closed");
}

}  // namespace
}  // namespace quorvan::testing
