// Several threads at once on the shared parts, as the serving loops and the
// work pool will use them; scripts/tsan.sh runs these under ThreadSanitizer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts_holder.h"
#include "accounts/credential_cache.h"
#include "accounts/hash_maker_test_util.h"
#include "accounts/login_throttle.h"

namespace accounts {
namespace {

using namespace std::chrono_literals;
constexpr int kThreads = 4;

// The threads share names but not addresses: 4 threads with 100 addresses each make 400, far above
// the throttle's limit of 64, so it has to stay bounded while all of them add entries.
TEST(AccountsConcurrency, CacheAndThrottleFromManyThreads) {
  CredentialCache cache;
  LoginThrottle throttle(64);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string name = "user" + std::to_string(i % 50);
        const auto now = t0 + i * 1ms;
        // Generations run from 1 to 4, changing every 500 rounds. Threads progress at their own
        // pace, so the cache can be asked about an older generation after a newer one.
        const std::uint64_t generation = 1 + i / 500;
        if (!cache.Knows(generation, name, "pw", now)) cache.Remember(generation, name, "pw", now);
        const std::string address = "10.0." + std::to_string(t) + "." + std::to_string(i % 100);
        if (!throttle.Check(address, now).refused) throttle.Failed(address, now);
      }
    });
  }
  // The sizes are read only once every writer has ended.
  for (std::thread& t : threads) t.join();
  EXPECT_LE(cache.Size(), CredentialCache::kCapacity);
  EXPECT_LE(throttle.Size(), 64u);
}

TEST(AccountsConcurrency, ReloadWhileRequestsReadSnapshots) {
  char dir[] = "/tmp/accounts_concurrency_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/accounts.txt";
  std::ofstream(path) << "alice:" << testing::MakeHash("$6$", "pw") << ":read\n";
  AccountsHolder holder(path);
  // Loaded before the readers start, because they expect alice to have her right in every
  // snapshot.
  ASSERT_FALSE(holder.Reload());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!done.load()) {
        const std::shared_ptr<const Accounts> snapshot = holder.Current();
        EXPECT_GE(snapshot->Generation(), last);  // never goes back
        last = snapshot->Generation();
        // Each reload reads the same text, so the answer must not change in between.
        EXPECT_EQ(EffectiveRight(*snapshot, "alice", Right::kNone, "/x"), Right::kRead);
      }
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(holder.Reload());
  // The readers loop until they see this, so it has to come before the joins.
  done = true;
  for (std::thread& t : readers) t.join();
  // The first load gives generation 1 and the 20 reloads bring it to 21.
  EXPECT_EQ(holder.Current()->Generation(), 21u);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace accounts
