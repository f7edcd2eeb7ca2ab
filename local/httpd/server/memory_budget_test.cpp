#include "httpd/server/memory_budget.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace httpd {
namespace {

struct Head final : MemoryBudget::Holder {
  void Evict() override { ++evictions; }
  std::atomic<int> evictions{0};
};

TEST(MemoryBudget, EvictsTheLargestHeadAndCountsItUntilReleased) {
  MemoryBudget budget(100);
  Head a, b, c;
  EXPECT_TRUE(budget.Hold(a, 40));
  EXPECT_TRUE(budget.Hold(b, 30));
  EXPECT_TRUE(budget.Hold(a, 60));  // grown: 90 in all
  EXPECT_EQ(budget.Held(), 90u);

  // c pushes the total over: a, the largest, goes, and is told so.
  EXPECT_TRUE(budget.Hold(c, 20));
  EXPECT_EQ(a.evictions, 1);
  EXPECT_TRUE(MemoryBudget::Evicted(a));
  EXPECT_FALSE(MemoryBudget::Evicted(b));
  EXPECT_FALSE(budget.Hold(a, 70));  // it may not grow any more
  EXPECT_EQ(budget.Held(), 110u) << "a still holds its buffer";
  budget.Release(a);
  EXPECT_EQ(budget.Held(), 50u);
  EXPECT_FALSE(MemoryBudget::Evicted(a)) << "its next head starts afresh";

  // A head that is itself the largest learns it from Hold, not from Evict.
  EXPECT_FALSE(budget.Hold(b, 90));
  EXPECT_EQ(b.evictions, 0);
  EXPECT_TRUE(MemoryBudget::Evicted(b));
  EXPECT_EQ(c.evictions, 0);
  budget.Release(b);
  budget.Release(c);
  EXPECT_EQ(budget.Held(), 0u);
}

// While an evicted head still holds its buffer, a head that asks for more
// than is left goes itself; the others keep theirs.
TEST(MemoryBudget, WhoAsksWhileEvictedHeadsLeaveGoesItself) {
  MemoryBudget budget(100);
  Head a, b, c;
  EXPECT_TRUE(budget.Hold(a, 60));
  EXPECT_TRUE(budget.Hold(b, 30));
  EXPECT_TRUE(budget.Hold(c, 20));  // a goes, and still holds 60
  EXPECT_TRUE(MemoryBudget::Evicted(a));
  EXPECT_FALSE(budget.Hold(c, 25));
  EXPECT_TRUE(MemoryBudget::Evicted(c));
  EXPECT_EQ(c.evictions, 0);
  EXPECT_FALSE(MemoryBudget::Evicted(b));
  budget.Release(a);
  budget.Release(c);
  EXPECT_TRUE(budget.Hold(b, 90));
  budget.Release(b);
  EXPECT_EQ(budget.Held(), 0u);
}

// Memory a holder can wait for is taken only where there is room: no one is
// evicted for it, and a holder may always shrink.
TEST(MemoryBudget, HoldIfRoomTakesOnlyWhatFits) {
  MemoryBudget budget(100);
  Head a, b;
  EXPECT_TRUE(budget.Hold(a, 60));
  EXPECT_TRUE(budget.HoldIfRoom(b, 30));
  EXPECT_FALSE(budget.HoldIfRoom(b, 50)) << "over the limit";
  EXPECT_EQ(budget.Held(), 90u) << "a refusal changes nothing";
  EXPECT_EQ(a.evictions, 0);
  EXPECT_FALSE(MemoryBudget::Evicted(a));
  EXPECT_FALSE(MemoryBudget::Evicted(b));
  EXPECT_TRUE(budget.HoldIfRoom(a, 10));
  EXPECT_TRUE(budget.HoldIfRoom(b, 90));
  EXPECT_EQ(budget.Held(), 100u);
  budget.Release(a);
  budget.Release(b);
  EXPECT_EQ(budget.Held(), 0u);
}

// Heads on many threads at once, as the serving loops have them, evicting
// each other: the total comes back to nothing once all are released.
TEST(MemoryBudgetConcurrency, ManyThreadsKeepOneTotal) {
  MemoryBudget budget(1 << 20);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> evicted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // Sixteen heads grow side by side, as a loop's slow clients do.
        std::vector<Head> heads(16);
        for (std::size_t held = 2048; held <= (256u << 10); held *= 2) {
          for (Head& h : heads) budget.Hold(h, held);
        }
        for (Head& h : heads) {
          if (MemoryBudget::Evicted(h)) ++evicted;
          budget.Release(h);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_GT(evicted.load(), 0);
}

}  // namespace
}  // namespace httpd
