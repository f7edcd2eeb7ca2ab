/*
 * Checks the keyed hash against known outputs, then the cache built on it: expiry, exact pairs,
 * generations, eviction and random keys. Times are offsets from one t0 handed to each call, so
 * nothing sleeps and edges can be hit to the millisecond. A fixed key makes runs repeatable,
 * except in the last test, which is about random keys.
 */
#include "accounts/credential_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/siphash.h"

namespace accounts {
namespace {

using namespace std::chrono_literals;
using Clock = CredentialCache::Clock;

SipKey countingKey() {
  SipKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Writes the high half of each byte first, two digits a byte, so a tag of 16 bytes gives 32
// characters.
std::string hex(const SipTag& t) {
  std::string out;
  for (std::uint8_t b : t) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

TEST(SipHash128, ReferenceVectors) {
  // From the SipHash paper's reference code: key 00..0f, messages 00 01 02 ...
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += static_cast<char>(i);
  EXPECT_EQ(hex(SipHash128(countingKey(), "")), "a3817f04ba25a8e66df67214c7550293");
  EXPECT_EQ(hex(SipHash128(countingKey(), fifteen)), "5493e99933b0a8117e08ec0f97cfc3d9");
}

TEST(CredentialCache, RemembersUntilTheLifetimeEnds) {
  CredentialCache cache(countingKey(), 16, 5min);
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(cache.Knows(1, "alice", "pw", t0));
  cache.Remember(1, "alice", "pw", t0);
  EXPECT_TRUE(cache.Knows(1, "alice", "pw", t0));
  EXPECT_TRUE(cache.Knows(1, "alice", "pw", t0 + 5min - 1ms));
  // The end is exclusive: an entry made at t0 expires at t0 + 5min, and Knows wants an expiry
  // later than now.
  EXPECT_FALSE(cache.Knows(1, "alice", "pw", t0 + 5min));
  EXPECT_EQ(cache.Size(), 0u);  // the expired entry went
}

TEST(CredentialCache, KnowsOnlyTheExactPair) {
  CredentialCache cache(countingKey(), 16, 5min);
  const Clock::time_point t0 = Clock::now();
  cache.Remember(1, "ab", "c", t0);
  EXPECT_TRUE(cache.Knows(1, "ab", "c", t0));
  // tagOf puts the name's length first, so the two pairs hash "2:abc" and "1:abc".
  EXPECT_FALSE(cache.Knows(1, "a", "bc", t0));  // same bytes, split elsewhere
  EXPECT_FALSE(cache.Knows(1, "ab", "C", t0));
  EXPECT_FALSE(cache.Knows(1, "ab", "", t0));
  EXPECT_FALSE(cache.Knows(1, "abc", "", t0));
}

TEST(CredentialCache, ANewGenerationForgetsEverything) {
  CredentialCache cache(countingKey(), 16, 5min);
  const Clock::time_point t0 = Clock::now();
  cache.Remember(1, "alice", "pw", t0);
  cache.Remember(1, "bob", "pw", t0);
  // Asking with a newer generation is enough to empty the cache, even though nothing is found.
  EXPECT_FALSE(cache.Knows(2, "alice", "pw", t0));
  EXPECT_EQ(cache.Size(), 0u);
  // A late request with the old snapshot neither finds nor brings back
  // entries, nor drops those of the new generation.
  EXPECT_FALSE(cache.Knows(1, "bob", "pw", t0));
  cache.Remember(2, "carol", "pw", t0);
  // Ignored without a trace: generation 1 is older than the 2 already adopted.
  cache.Remember(1, "bob", "pw", t0);
  EXPECT_FALSE(cache.Knows(1, "bob", "pw", t0));
  EXPECT_FALSE(cache.Knows(2, "bob", "pw", t0));
  EXPECT_TRUE(cache.Knows(2, "carol", "pw", t0));
}

TEST(CredentialCache, BoundedTheOldestGoFirst) {
  CredentialCache cache(countingKey(), 3, 5min);
  const Clock::time_point t0 = Clock::now();
  // Capacity is 3, so user3 pushes out user0 and user4 pushes out user1.
  for (int i = 0; i < 5; ++i) cache.Remember(1, "user" + std::to_string(i), "pw", t0 + i * 1s);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Knows(1, "user0", "pw", t0 + 5s));
  EXPECT_FALSE(cache.Knows(1, "user1", "pw", t0 + 5s));
  for (int i = 2; i < 5; ++i)
    EXPECT_TRUE(cache.Knows(1, "user" + std::to_string(i), "pw", t0 + 5s)) << i;
  // Remembering again renews the entry and makes it the youngest.
  cache.Remember(1, "user2", "pw", t0 + 6s);
  // The order by age is now user3, user4, user2, so user5 pushes out user3.
  cache.Remember(1, "user5", "pw", t0 + 7s);
  EXPECT_TRUE(cache.Knows(1, "user2", "pw", t0 + 8s));
  EXPECT_FALSE(cache.Knows(1, "user3", "pw", t0 + 8s));
}

TEST(CredentialCache, KeysDifferPerProcessKey) {
  // Two caches with random keys: what one remembers, the other does not know.
  CredentialCache a, b;
  const Clock::time_point t0 = Clock::now();
  a.Remember(1, "alice", "pw", t0);
  EXPECT_TRUE(a.Knows(1, "alice", "pw", t0));
  EXPECT_FALSE(b.Knows(1, "alice", "pw", t0));
}

}  // namespace
}  // namespace accounts
