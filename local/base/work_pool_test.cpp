#include "base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Long blocking work (removing a tree, an fsync behind a slow disk) fills every
// thread of its lane, and more of it waits; a compression job queued after it
// all still starts at once, and the blocking jobs all run once let go.
TEST(WorkPoolConcurrency, CpuJobStartsWhileTheBlockingLaneIsFull) {
  WorkPool pool(2, 3);
  ASSERT_EQ(pool.Threads(Lane::kCpu), 2u);
  ASSERT_EQ(pool.Threads(Lane::kBlocking), 3u);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blockingDone{0};
  std::promise<void> allDone;
  constexpr int kBlocking = 3 + 4;  // every thread, and a queue behind them
  for (int i = 0; i < kBlocking; ++i) {
    pool.Post(Lane::kBlocking, [&, released] {
      released.wait();
      if (++blockingDone == kBlocking) allDone.set_value();
    });
  }
  std::promise<void> compressed;
  pool.Post(Lane::kCpu, [&] { compressed.set_value(); });
  // Bounded only so that a fault fails instead of hanging.
  EXPECT_EQ(compressed.get_future().wait_for(10s), std::future_status::ready)
      << "the compression job waited behind blocking work";
  EXPECT_EQ(blockingDone.load(), 0);
  release.set_value();
  EXPECT_EQ(allDone.get_future().wait_for(10s), std::future_status::ready);
}

// CPU work does not hold up blocking work either.
TEST(WorkPoolConcurrency, BlockingJobStartsWhileTheCpuLaneIsFull) {
  WorkPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.Post(Lane::kCpu, [released] { released.wait(); });
  pool.Post(Lane::kCpu, [released] { released.wait(); });
  std::promise<void> synced;
  pool.Post(Lane::kBlocking, [&] { synced.set_value(); });
  EXPECT_EQ(synced.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
}

TEST(WorkPoolConcurrency, OneThreadRunsItsLaneInOrder) {
  std::vector<int> order;
  std::mutex mu;
  {
    WorkPool pool(1, 1);
    std::promise<void> last;
    for (int i = 0; i < 50; ++i) {
      pool.Post(Lane::kBlocking, [&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
        if (i == 49) last.set_value();
      });
    }
    ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkPool, ALaneAskedForNoThreadsGetsOne) {
  WorkPool pool(0, 0);
  EXPECT_EQ(pool.Threads(Lane::kCpu), 1u);
  EXPECT_EQ(pool.Threads(Lane::kBlocking), 1u);
  std::promise<void> ran;
  pool.Post(Lane::kCpu, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace base
