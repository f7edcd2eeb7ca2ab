#pragma once

// The write locks of WebDAV class 2, held in memory (they do not outlive the
// process, which RFC 4918 allows: a client sees its lock gone and locks
// again). Paths are decoded URL paths; a trailing '/' is ignored, so a
// collection's lock covers "/a" and "/a/" alike.
//
// The rules (RFC 4918 6 and 7):
// - a lock on a path with depth 0 covers that path; with depth infinity, the
//   path and everything beneath it;
// - an exclusive lock conflicts with any other lock covering a common path, a
//   shared lock only with exclusive ones;
// - a write to a path needs, among the tokens the client submitted in its If
//   header, the token of a lock that covers it (of the exclusive one, or of
//   any one of the shared ones); a write to a whole tree, such as DELETE or
//   MOVE of a collection, needs that for every lock root inside it too;
// - a depth-0 lock on a collection guards its membership: the caller checks
//   the parent too when a member is created, removed or moved (RFC 4918 7.5);
// - a lock ends at UNLOCK or when its timeout passes without a refresh.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dav/dav_headers.h"
#include "dav/request_bodies.h"

namespace dav {

using LockClock = std::chrono::steady_clock;

struct Lock {
  std::string token;  // "urn:uuid:..."
  std::string path;   // the lock root
  LockScope scope = LockScope::kExclusive;
  bool infinite = false;  // depth infinity, else depth 0
  std::string owner;      // the owner element as a fragment, or ""
  std::chrono::seconds timeout{0};
  LockClock::time_point expires;
};

enum class LockFault {
  kNone,
  kConflict,    // 423 with no-conflicting-lock
  kFull,        // the table holds its maximum: 503 (or 507) for the caller
  kNoSuchLock,  // the token names no live lock on that path: 412 for a refresh, 409 for UNLOCK
  kNoEntropy,   // getrandom failed: 500
};

class LockTable {
 public:
  static constexpr std::size_t kDefaultMaxLocks = 10000;
  static constexpr std::chrono::seconds kDefaultTimeout{600};
  static constexpr std::chrono::seconds kMaxTimeout{7 * 24 * 3600};

  explicit LockTable(std::size_t max_locks = kDefaultMaxLocks,
                     std::function<LockClock::time_point()> now = &LockClock::now);

  // Acquire creates a lock on path unless another conflicts; it grants the
  // first wish (kDefaultTimeout with none, at most kMaxTimeout).
  LockFault Acquire(std::string_view path, LockScope scope, bool infinite, std::string owner,
                    const std::vector<TimeoutWish>& wishes, Lock& out);
  // Refresh restarts the timeout of the lock of token, which must cover path.
  LockFault Refresh(std::string_view path, std::string_view token,
                    const std::vector<TimeoutWish>& wishes, Lock& out);
  // Release ends the lock of token, which must cover path.
  LockFault Release(std::string_view path, std::string_view token);

  // Covering are the live locks that cover path, ancestors' first.
  std::vector<Lock> Covering(std::string_view path);
  // Unsubmitted are the live locks that keep the client from writing to path
  // (with tree, to path and all beneath it) with the tokens it submitted: the
  // write may go ahead only when there are none (else 423 with
  // lock-token-submitted naming their paths).
  std::vector<Lock> Unsubmitted(std::string_view path, bool tree,
                                const std::vector<std::string>& submitted);
  // Forget drops every lock on path and beneath it, after a DELETE or the
  // source of a MOVE is gone (RFC 4918 7.7: locks do not move).
  void Forget(std::string_view path);

  std::size_t Size();

 private:
  void DropExpired(LockClock::time_point now);
  std::chrono::seconds Grant(const std::vector<TimeoutWish>& wishes) const;

  const std::size_t max_locks_;
  const std::function<LockClock::time_point()> now_;
  std::mutex mu_;
  std::vector<Lock> locks_;  // a few at a time in practice; a scan is cheaper than an index
};

// NewLockToken is a fresh "urn:uuid:" token of 122 random bits (RFC 4122
// version 4) from getrandom, or "" when the system has no randomness to give.
std::string NewLockToken();

}  // namespace dav
