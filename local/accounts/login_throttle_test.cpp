#include "accounts/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace accounts {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, TenFailuresWithinAMinuteBlockForAMinuteAndLogOnce) {
  LoginThrottle throttle;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 9; ++i) {
    throttle.Failed("192.0.2.1", t0 + i * 5s);
    EXPECT_FALSE(throttle.Check("192.0.2.1", t0 + i * 5s).refused) << i;
  }
  throttle.Failed("192.0.2.1", t0 + 59s);  // the tenth, within the minute of the first
  const Clock::time_point blocked = t0 + 59s;

  const LoginThrottle::Decision first = throttle.Check("192.0.2.1", blocked);
  EXPECT_TRUE(first.refused);
  EXPECT_TRUE(first.log);
  EXPECT_EQ(first.retryAfter, 60s);
  const LoginThrottle::Decision later = throttle.Check("192.0.2.1", blocked + 30500ms);
  EXPECT_TRUE(later.refused);
  EXPECT_FALSE(later.log);
  EXPECT_EQ(later.retryAfter, 30s);  // 29.5 s rounded up
  EXPECT_EQ(throttle.Check("192.0.2.1", blocked + 60s - 1ms).retryAfter, 1s);
  // Another address is not touched.
  EXPECT_FALSE(throttle.Check("192.0.2.2", blocked).refused);

  // Over after the minute, and it takes ten fresh failures to block again.
  EXPECT_FALSE(throttle.Check("192.0.2.1", blocked + 60s).refused);
  for (int i = 0; i < 9; ++i) throttle.Failed("192.0.2.1", blocked + 60s + i * 1s);
  EXPECT_FALSE(throttle.Check("192.0.2.1", blocked + 70s).refused);
  throttle.Failed("192.0.2.1", blocked + 70s);
  const LoginThrottle::Decision again = throttle.Check("192.0.2.1", blocked + 70s);
  EXPECT_TRUE(again.refused);
  EXPECT_TRUE(again.log);  // a new block is logged again, once
}

TEST(LoginThrottle, TheWindowSlides) {
  LoginThrottle throttle;
  const Clock::time_point t0 = Clock::now();
  // One failure every seven seconds: never ten within a minute.
  for (int i = 0; i < 40; ++i) {
    throttle.Failed("::1", t0 + i * 7s);
    ASSERT_FALSE(throttle.Check("::1", t0 + i * 7s).refused) << i;
  }
  // Any minute counts, not one that starts with the first failure.
  LoginThrottle sliding;
  for (int i = 0; i < 5; ++i) sliding.Failed("::2", t0 + i * 10s);  // 0 .. 40 s
  for (int i = 0; i < 4; ++i)
    sliding.Failed("::2", t0 + 50s + i * 1s);  // 50 .. 53 s: nine within 53 s
  EXPECT_FALSE(sliding.Check("::2", t0 + 53s).refused);
  sliding.Failed("::2", t0 + 61s);  // the first has left the minute: nine again
  EXPECT_FALSE(sliding.Check("::2", t0 + 61s).refused);
  sliding.Failed("::2", t0 + 62s);  // ten from 10 s to 62 s
  EXPECT_TRUE(sliding.Check("::2", t0 + 62s).refused);
}

TEST(LoginThrottle, FailuresLongAgoAreForgotten) {
  LoginThrottle throttle;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 9; ++i) throttle.Failed("192.0.2.1", t0);
  throttle.Failed("192.0.2.1", t0 + 2min);
  EXPECT_FALSE(throttle.Check("192.0.2.1", t0 + 2min).refused);
  EXPECT_FALSE(throttle.Check("192.0.2.1", t0 + 4min).refused);
  EXPECT_EQ(throttle.Size(), 0u);  // the stale entry went
}

TEST(LoginThrottle, TableIsBoundedTheLeastRecentGoFirst) {
  LoginThrottle throttle(4);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 10; ++i) throttle.Failed("blocked", t0);
  for (int a = 0; a < 10; ++a) throttle.Failed("10.0.0." + std::to_string(a), t0 + 1s);
  EXPECT_EQ(throttle.Size(), 4u);
  EXPECT_FALSE(throttle.Check("blocked", t0 + 2s).refused);  // evicted as the oldest
  for (int i = 0; i < 10; ++i) throttle.Failed("10.0.0.9", t0 + 2s);
  EXPECT_TRUE(throttle.Check("10.0.0.9", t0 + 2s).refused);
  EXPECT_EQ(throttle.Size(), 4u);
}

}  // namespace
}  // namespace accounts
