#include "base/hangup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

// The signal reaches the callbacks on their own thread, every time it is
// sent, and never kills the process (its default action).
TEST(Hangup, EachSignalRunsTheCallbacksInOrder) {
  BlockHangup();
  std::atomic<int> first{0};
  std::atomic<int> order{0};
  OnHangup([&] { first++; });
  OnHangup([&] { order.store(first.load()); });
  StartHangupThread();
  for (int i = 1; i <= 3; i++) {
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (order.load() < i && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(order.load(), i);
  }
}

}  // namespace
}  // namespace base
