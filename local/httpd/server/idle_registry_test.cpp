/*
 * Drives the registry with fake connections on two io_contexts that run only when a test polls
 * them, so work posted to another loop can be observed before and after it happens. Entries unlink
 * themselves on destruction, so each test declares its fixture first and its entries after it,
 * which makes the entries go while their loop still exists.
 */
#include "httpd/server/idle_registry.h"

#include <cerrno>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace httpd {
namespace {

// FakeIdle is an idle connection that records that it was closed; a busy one
// has input waiting and refuses.
class FakeIdle final : public IdleRegistry::Entry {
 public:
  explicit FakeIdle(int id, bool busy = false) : id(id), busy(busy) {}
  bool CloseIdle() override {
    if (busy) return false;
    closed = true;
    return true;
  }
  using IdleRegistry::Entry::LeaveIdle;

  int id;
  bool busy;
  bool closed = false;
};

struct Fixture {
  Fixture() : registry({&a, &b}) {}
  boost::asio::io_context a, b;
  // Declared after a and b, so that both exist before the registry refers to them and outlive it.
  IdleRegistry registry;

  // Ids run from 0, the longest idle, to n - 1. Entries are held by pointer because the list links
  // to their addresses, which must not move when the vector grows.
  std::vector<std::unique_ptr<FakeIdle>> AddTo(IdleRegistry::Loop& loop, int n) {
    std::vector<std::unique_ptr<FakeIdle>> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(std::make_unique<FakeIdle>(i));
      loop.Add(*out.back());
    }
    return out;
  }
};

std::vector<int> Closed(const std::vector<std::unique_ptr<FakeIdle>>& entries) {
  std::vector<int> ids;
  for (const auto& e : entries) {
    if (e->closed) ids.push_back(e->id);
  }
  return ids;
}

TEST(IdleRegistry, ClosesTheLongestIdleFirstInBatches) {
  Fixture f;
  IdleRegistry::Loop& loop = f.registry.At(0);
  auto entries = f.AddTo(loop, 12);
  // Idle again: now the most recent.
  loop.Add(*entries[0]);
  // Adding entry 0 again moved it rather than counting it twice.
  EXPECT_EQ(loop.Size(), 12u);
  // A sixteenth of 12 rounds down to 0, so the minimum of 8 applies, and entry 0 is now too recent
  // to be among them.
  EXPECT_EQ(loop.CloseOldest(EMFILE), 8u);
  EXPECT_EQ(Closed(entries), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(loop.Size(), 4u);
  EXPECT_EQ(loop.CloseOldest(EMFILE), 4u);
  EXPECT_EQ(Closed(entries).size(), 12u);
  EXPECT_EQ(loop.CloseOldest(EMFILE), 0u);
}

TEST(IdleRegistry, BatchIsASixteenthWithinBounds) {
  struct Case {
    int idle;
    std::size_t batch;
  };
  // In turn: capped by the list's size, raised from 6 to the minimum, an exact sixteenth, and cut
  // from 625 to the maximum.
  for (Case c : {Case{3, 3}, Case{100, 8}, Case{1600, 100}, Case{10000, 256}}) {
    Fixture f;
    auto entries = f.AddTo(f.registry.At(0), c.idle);
    EXPECT_EQ(f.registry.At(0).CloseOldest(EMFILE), c.batch) << c.idle;
  }
}

TEST(IdleRegistry, EntriesThatLeaveAreNotClosed) {
  Fixture f;
  IdleRegistry::Loop& loop = f.registry.At(0);
  auto entries = f.AddTo(loop, 4);
  entries[0]->LeaveIdle();  // its request came
  entries[1].reset();       // it went
  entries[2]->busy = true;  // its request came while the wake-up waits
  EXPECT_EQ(loop.Size(), 2u);
  // The batch covers both listed entries, but the busy one refuses and is not counted.
  EXPECT_EQ(loop.CloseOldest(EMFILE), 1u);
  EXPECT_FALSE(entries[0]->closed);
  EXPECT_FALSE(entries[2]->closed);
  EXPECT_TRUE(entries[3]->closed);
  // The refusing entry is off the list as well, since it was removed before it was asked.
  EXPECT_EQ(loop.Size(), 0u);
}

TEST(IdleRegistry, ALoopWithoutIdleConnectionsAsksAnother) {
  Fixture f;
  auto onB = f.AddTo(f.registry.At(1), 10);
  EXPECT_FALSE(f.registry.At(1).AskAnother(EMFILE)) << "no other loop has any";
  EXPECT_EQ(f.registry.At(0).CloseOldest(EMFILE), 0u);
  EXPECT_TRUE(f.registry.At(0).AskAnother(EMFILE));
  // The first request is still pending, so this one posts nothing and yet reports true.
  EXPECT_TRUE(f.registry.At(0).AskAnother(EMFILE));  // one request on its way is enough
  EXPECT_TRUE(Closed(onB).empty()) << "closed on the other loop's thread, when it runs";
  f.b.poll();
  EXPECT_EQ(Closed(onB), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // The poll cleared the pending mark, so this posts a second batch, for the two left.
  EXPECT_TRUE(f.registry.At(0).AskAnother(EMFILE));
  // A poll that runs out of work stops the context, and without a restart the next poll would run
  // nothing.
  f.b.restart();
  f.b.poll();
  EXPECT_EQ(Closed(onB).size(), 10u);
  EXPECT_FALSE(f.registry.At(0).AskAnother(EMFILE));
}

TEST(IdleRegistry, ReclaimWorksOnlyOnAServingLoopsThread) {
  Fixture f;
  auto entries = f.AddTo(f.registry.At(0), 3);
  EXPECT_EQ(ReclaimIdleConnections(EMFILE), 0u);
  // A thread of its own, which the binding goes with.
  std::thread([&] {
    f.registry.At(0).BindToThisThread();
    // Three is below the minimum batch of 8, so the whole list goes.
    EXPECT_EQ(ReclaimIdleConnections(EMFILE), 3u);
  }).join();
  EXPECT_EQ(Closed(entries).size(), 3u);
}

}  // namespace
}  // namespace httpd
