// Runs of one session wait for each other; a waiting run ends at once when
// it is cancelled, and runs of other sessions never wait.
#include "agent/session_locks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace quorvan::agent {
namespace {
using Clock = std::chrono::steady_clock;

TEST(SessionRunLockTest, AWaitingRunEndsPromptlyWhenCancelled) {
  SessionRunLock running("session-a");
  CancelSource source;
  auto waiting = std::async(std::launch::async, [&] {
    SessionRunLock second("session-a", source.token());
    return true;
  });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const Clock::time_point cancelled_at = Clock::now();
  source.cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(2));
  EXPECT_THROW(waiting.get(), Cancelled);
}

// The harmless look-alikes: another session runs at once, and an uncancelled
// waiter of the same session gets its turn when the first run ends.
TEST(SessionRunLockTest, OtherSessionsAndLaterTurnsProceed) {
  CancelSource source;
  auto first = std::make_unique<SessionRunLock>("session-b");
  auto other = std::async(std::launch::async, [&] {
    SessionRunLock lock("session-c", source.token());
    return true;
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(other.get());

  auto later = std::async(std::launch::async, [&] {
    SessionRunLock lock("session-b", source.token());
    return true;
  });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(later.get());
}

}  // namespace
}  // namespace quorvan::agent
