/*
 * Drives the lock table on a clock held in the fixture, so expiry is tested by moving time instead
 * of sleeping. Case tables cover conflicts and the tokens a write still lacks; other tests follow
 * locks through refresh, expiry, release and the bound on their number. The last test runs several
 * threads against one table on the real clock.
 */
#include "dav/lock_table.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace dav {
namespace {

using namespace std::chrono_literals;

// A table on a clock the test moves.
struct Fixture {
  LockClock::time_point t = LockClock::time_point{} + 1000h;
  // The table reads t through the lambda at each call, so adding to t ages every lock. It holds
  // three locks at most, which limits how many a test may keep live.
  LockTable table{3, [this] { return t; }};

  LockFault Take(std::string_view path, LockScope scope, bool infinite, Lock* out = nullptr,
                 std::vector<TimeoutWish> wishes = {}) {
    Lock l;
    const LockFault f = table.Acquire(path, scope, infinite, "", wishes, l);
    // After a fault this hands back a default Lock, because Acquire writes its result only on
    // success.
    if (out != nullptr) *out = l;
    return f;
  }
};

constexpr auto kEx = LockScope::kExclusive;
constexpr auto kSh = LockScope::kShared;

TEST(LockTable, Conflicts) {
  struct Case {
    const char* what;
    const char* held;
    LockScope held_scope;
    bool held_infinite;
    const char* asked;
    LockScope asked_scope;
    bool asked_infinite;
    bool conflict;
  } cases[] = {
      {"same path exclusive", "/a", kEx, false, "/a", kEx, false, true},
      {"same path, trailing slash", "/a/", kEx, false, "/a", kSh, false, true},
      {"shared beside shared", "/a", kSh, true, "/a", kSh, false, false},
      {"exclusive over shared", "/a", kSh, false, "/a", kEx, false, true},
      {"infinite ancestor covers", "/a", kEx, true, "/a/b/c", kEx, false, true},
      {"depth 0 ancestor does not", "/a", kEx, false, "/a/b", kEx, false, false},
      {"infinite request over a locked member", "/a/b", kEx, false, "/a", kEx, true, true},
      {"infinite root covers everything", "/", kEx, true, "/x", kSh, false, true},
      {"a sibling with a common prefix", "/ab", kEx, true, "/a", kEx, true, false},
      {"a sibling below a common prefix", "/a", kEx, true, "/ab/c", kEx, false, false},
  };
  // Each case gets a fresh table, so its only live lock is the held one. That one must be granted
  // before the asked one can be judged.
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_EQ(f.Take(c.held, c.held_scope, c.held_infinite), LockFault::kNone) << c.what;
    EXPECT_EQ(f.Take(c.asked, c.asked_scope, c.asked_infinite),
              c.conflict ? LockFault::kConflict : LockFault::kNone)
        << c.what;
  }
}

TEST(LockTable, TokensAreFreshUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string t = NewLockToken();
    // 9 characters of prefix, 32 hex digits and 4 hyphens make 45.
    ASSERT_EQ(t.size(), 45u) << t;
    EXPECT_TRUE(t.starts_with("urn:uuid:")) << t;
    // Eight digits, a hyphen, four digits and a hyphen come before the version digit, which puts
    // it at offset 14 of the UUID.
    EXPECT_EQ(t[9 + 14], '4') << t;  // version 4
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(LockTable, WritesNeedACoveringToken) {
  Fixture f;
  Lock tree, leaf;
  // Both locks are shared, or the second would conflict: the infinite one on "/d" already covers
  // "/d/f".
  ASSERT_EQ(f.Take("/d", kSh, true, &tree), LockFault::kNone);
  ASSERT_EQ(f.Take("/d/f", kSh, false, &leaf), LockFault::kNone);
  struct Case {
    const char* path;
    bool whole_tree;
    std::vector<std::string> submitted;
    std::size_t missing;
  } cases[] = {
      {"/d/f", false, {tree.token}, 0}, {"/d/f", false, {leaf.token}, 0},
      {"/d/f", false, {}, 2},           {"/d/g", false, {leaf.token}, 1},
      {"/other", false, {}, 0},         {"/d/", false, {tree.token}, 0},
      {"/d", true, {leaf.token}, 1},    {"/d", true, {tree.token}, 0},
  };
  // With no token, "/d/f" lacks both its locks. For the whole tree "/d" with only the leaf's
  // token, the lock on "/d" is missing, while the one on "/d/f" is satisfied at its own root, so
  // the count is 1.
  for (const Case& c : cases) {
    EXPECT_EQ(f.table.Unsubmitted(c.path, c.whole_tree, c.submitted).size(), c.missing)
        << c.path << (c.whole_tree ? " tree" : "") << " with " << c.submitted.size() << " tokens";
  }
  EXPECT_EQ(f.table.Covering("/d/f").size(), 2u);
  EXPECT_EQ(f.table.Covering("/d/f")[0].path, "/d");
}

TEST(LockTable, OneSharedTokenIsEnough) {
  Fixture f;
  Lock a, b, ex;
  ASSERT_EQ(f.Take("/s", kSh, false, &a), LockFault::kNone);
  ASSERT_EQ(f.Take("/s", kSh, false, &b), LockFault::kNone);
  EXPECT_EQ(f.table.Unsubmitted("/s", false, {b.token}).size(), 0u);
  // A token that names no lock here excuses nothing, so both shared locks are reported.
  EXPECT_EQ(f.table.Unsubmitted("/s", false, {"urn:uuid:other"}).size(), 2u);
  ASSERT_EQ(f.Take("/t/x", kEx, false, &ex), LockFault::kNone);
  // Nothing covers "/t" itself; the lock on "/t/x" is found only because the whole tree is asked
  // for, and the token for "/s" does not help there.
  const auto missing = f.table.Unsubmitted("/t", true, {a.token});
  ASSERT_EQ(missing.size(), 1u) << "a lock inside the tree";
  EXPECT_EQ(missing[0].path, "/t/x");
  EXPECT_EQ(f.table.Unsubmitted("/t", true, {ex.token}).size(), 0u);
}

TEST(LockTable, TimeoutsRefreshAndExpiry) {
  Fixture f;
  Lock l;
  ASSERT_EQ(f.Take("/a", kEx, false, &l, {{false, 30}}), LockFault::kNone);
  EXPECT_EQ(l.timeout, 30s);
  // The refresh at 20 s moves the end from 30 s to 50 s. At 49 s the lock still conflicts; at 50 s
  // its expiry equals the clock and it is dropped.
  f.t += 20s;
  Lock r;
  ASSERT_EQ(f.table.Refresh("/a", l.token, {{false, 30}}, r), LockFault::kNone);
  EXPECT_EQ(r.expires, f.t + 30s);
  f.t += 29s;
  EXPECT_EQ(f.Take("/a", kEx, false), LockFault::kConflict) << "refreshed, still live";
  f.t += 1s;
  EXPECT_EQ(f.table.Size(), 0u) << "expired";
  // A refresh cannot revive an expired lock, even with the right token.
  EXPECT_EQ(f.table.Refresh("/a", l.token, {}, r), LockFault::kNoSuchLock);
  EXPECT_EQ(f.Take("/a", kEx, false), LockFault::kNone);

  Lock g;
  // With "/a" taken again above, "/inf" and "/zero" bring the table to exactly three locks; one
  // more in this test would get kFull.
  ASSERT_EQ(f.Take("/inf", kEx, true, &g, {{true, 0}}), LockFault::kNone);
  EXPECT_EQ(g.timeout, LockTable::kMaxTimeout);
  ASSERT_EQ(f.Take("/zero", kEx, true, &g, {{false, 0}}), LockFault::kNone);
  EXPECT_EQ(g.timeout, 1s);
}

TEST(LockTable, ReleaseForgetAndBound) {
  Fixture f;
  Lock a, b;
  ASSERT_EQ(f.Take("/d", kEx, true, &a), LockFault::kNone);
  // The right token on a path its lock does not cover releases nothing, so the lock is still there
  // for the next line.
  EXPECT_EQ(f.table.Release("/elsewhere", a.token), LockFault::kNoSuchLock);
  EXPECT_EQ(f.table.Release("/d/member", a.token), LockFault::kNone)
      << "a member names its tree's lock";
  EXPECT_EQ(f.table.Release("/d", a.token), LockFault::kNoSuchLock);

  ASSERT_EQ(f.Take("/d/x", kEx, false), LockFault::kNone);
  ASSERT_EQ(f.Take("/d/y", kEx, false), LockFault::kNone);
  ASSERT_EQ(f.Take("/dz", kEx, false, &b), LockFault::kNone);
  // "/e" conflicts with nothing; it is refused only because three locks are live.
  EXPECT_EQ(f.Take("/e", kEx, false), LockFault::kFull);
  // No lock sits on "/d" itself, yet the two beneath it go.
  f.table.Forget("/d");
  EXPECT_EQ(f.table.Size(), 1u) << "/dz is not beneath /d";
  EXPECT_EQ(f.table.Covering("/dz")[0].token, b.token);
}

// Named so that the ThreadSanitizer run (tests matching Concurrency) takes it.
TEST(LockTableConcurrency, ThreadsShareOneTable) {
  // Each thread holds at most one lock at a time, so the eight of them stay far below this bound.
  LockTable table(100000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 500; ++i) {
        Lock l;
        // Each thread has its own top directory and releases a path before it takes the next, so
        // the threads contend for the mutex and the vector but never for a path.
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i % 10);
        if (table.Acquire(path, LockScope::kExclusive, false, "", {}, l) == LockFault::kNone) {
          table.Unsubmitted(path, true, {l.token});
          table.Release(path, l.token);
        }
      }
    });
  }
  // The threads refer to the table on this stack, so they must end before it is read for the last
  // time and destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace dav
