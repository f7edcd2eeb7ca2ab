/*
 * Keeps the locks in one vector and answers each question about them by scanning it. The public
 * methods take the mutex, trim the path they are given and, except for Forget, drop expired locks
 * before they look, so expiry needs no timer and a lock past its time neither blocks nor counts.
 * Within, Covers and Overlap hold the path rules that acquiring, releasing and write checks share.
 * Callers get copies of locks, not references into the vector.
 */
#include "dav/lock_table.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdint>

#include "base/ascii.h"

namespace dav {
namespace {

// The size test keeps "/" itself whole, while "/a//" becomes "/a". The result is a view into the
// caller's characters.
std::string_view Trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Within says whether path is inner or beneath it.
bool Within(std::string_view path, std::string_view inner) {
  if (path == inner) return true;
  // The root needs its own case: the test below would look for a '/' at index 1, where "/x" has an
  // 'x'.
  if (inner == "/") return path.starts_with('/');
  // The '/' after the prefix keeps "/ab" from passing as beneath "/a"; the size test comes first
  // so that the index is valid.
  return path.size() > inner.size() && path.starts_with(inner) && path[inner.size()] == '/';
}

bool Covers(const Lock& l, std::string_view path) {
  return l.path == path || (l.infinite && Within(path, l.path));
}

// Overlap says whether some path is covered by both a lock at (pa, ia) and one at (pb, ib).
bool Overlap(std::string_view pa, bool ia, std::string_view pb, bool ib) {
  // Two covered areas can only meet if one root lies in the other's area, so testing the roots is
  // enough. Depth-0 locks on "/a" and "/a/b" do not meet; make the first infinite and they do.
  return pa == pb || (ia && Within(pb, pa)) || (ib && Within(pa, pb));
}

}  // namespace

std::string NewLockToken() {
  std::uint8_t b[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) return "";
    got += static_cast<std::size_t>(n);
  }
  // Version 4 goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out = "urn:uuid:";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += base::HexDigit(b[i] >> 4);
    // The whole byte is passed, so this relies on HexDigit using only the low four bits.
    out += base::HexDigit(b[i]);
  }
  return out;
}

LockTable::LockTable(std::size_t max_locks, std::function<LockClock::time_point()> now)
    : max_locks_(max_locks), now_(std::move(now)) {}

void LockTable::DropExpired(LockClock::time_point now) {
  // A lock is dead at the very instant it expires, hence <=. The caller must hold mu_.
  std::erase_if(locks_, [&](const Lock& l) { return l.expires <= now; });
}

std::chrono::seconds LockTable::Grant(const std::vector<TimeoutWish>& wishes) const {
  if (wishes.empty()) return kDefaultTimeout;
  const TimeoutWish& w = wishes.front();
  if (w.infinite) return kMaxTimeout;
  // A wish for 0 seconds becomes 1, 30 stays 30, and 1000000 is cut to 604800.
  return std::clamp(std::chrono::seconds(w.seconds), std::chrono::seconds(1), kMaxTimeout);
}

LockFault LockTable::Acquire(std::string_view path, LockScope scope, bool infinite,
                             std::string owner, const std::vector<TimeoutWish>& wishes, Lock& out) {
  path = Trimmed(path);
  const auto now = now_();
  std::lock_guard<std::mutex> g(mu_);
  DropExpired(now);
  for (const Lock& l : locks_) {
    // Two shared locks skip the path test altogether, since they may overlap freely.
    if ((scope == LockScope::kExclusive || l.scope == LockScope::kExclusive) &&
        Overlap(l.path, l.infinite, path, infinite)) {
      return LockFault::kConflict;
    }
  }
  // Checked after the conflict scan, so a full table still reports a conflict as kConflict.
  if (locks_.size() >= max_locks_) return LockFault::kFull;
  Lock l;
  l.token = NewLockToken();
  if (l.token.empty()) return LockFault::kNoEntropy;
  l.path = std::string(path);
  l.scope = scope;
  l.infinite = infinite;
  l.owner = std::move(owner);
  l.timeout = Grant(wishes);
  l.expires = now + l.timeout;
  // The table takes its copy before l is moved into out. On a fault, out is left untouched.
  locks_.push_back(l);
  out = std::move(l);
  return LockFault::kNone;
}

LockFault LockTable::Refresh(std::string_view path, std::string_view token,
                             const std::vector<TimeoutWish>& wishes, Lock& out) {
  path = Trimmed(path);
  const auto now = now_();
  std::lock_guard<std::mutex> g(mu_);
  DropExpired(now);
  for (Lock& l : locks_) {
    if (l.token == token && Covers(l, path)) {
      // The timeout is granted anew from this request's wishes: with none it becomes the default,
      // not the time granted before.
      l.timeout = Grant(wishes);
      l.expires = now + l.timeout;
      out = l;
      return LockFault::kNone;
    }
  }
  return LockFault::kNoSuchLock;
}

LockFault LockTable::Release(std::string_view path, std::string_view token) {
  path = Trimmed(path);
  std::lock_guard<std::mutex> g(mu_);
  DropExpired(now_());
  const auto it = std::find_if(locks_.begin(), locks_.end(),
                               [&](const Lock& l) { return l.token == token && Covers(l, path); });
  if (it == locks_.end()) return LockFault::kNoSuchLock;
  locks_.erase(it);
  return LockFault::kNone;
}

std::vector<Lock> LockTable::Covering(std::string_view path) {
  path = Trimmed(path);
  std::lock_guard<std::mutex> g(mu_);
  DropExpired(now_());
  std::vector<Lock> out;
  for (const Lock& l : locks_) {
    if (Covers(l, path)) out.push_back(l);
  }
  // Each root found is path or an ancestor of it, so a shorter root is a higher one. Shared locks
  // on one root keep the order they were taken in.
  std::stable_sort(out.begin(), out.end(),
                   [](const Lock& a, const Lock& b) { return a.path.size() < b.path.size(); });
  return out;
}

std::vector<Lock> LockTable::Unsubmitted(std::string_view path, bool tree,
                                         const std::vector<std::string>& submitted) {
  path = Trimmed(path);
  std::lock_guard<std::mutex> g(mu_);
  DropExpired(now_());
  const auto held = [&](const Lock& l) {
    return std::find(submitted.begin(), submitted.end(), l.token) != submitted.end();
  };
  // The locks covering one path never conflict: one exclusive, or shared
  // ones only, of which any one is enough.
  const auto unlocked_for_client = [&](std::string_view p) {
    return std::any_of(locks_.begin(), locks_.end(),
                       [&](const Lock& l) { return Covers(l, p) && held(l); });
  };
  std::vector<Lock> out;
  const bool path_ok = unlocked_for_client(path);
  // Locks covering path are excused together by one submitted token. A lock rooted deeper is
  // judged at its own root, where an ancestor's submitted infinite lock also excuses it.
  for (const Lock& l : locks_) {
    if (Covers(l, path)) {
      if (!path_ok) out.push_back(l);
    } else if (tree && Within(l.path, path) && !unlocked_for_client(l.path)) {
      out.push_back(l);
    }
  }
  return out;
}

void LockTable::Forget(std::string_view path) {
  path = Trimmed(path);
  std::lock_guard<std::mutex> g(mu_);
  // Only roots at or beneath path go; an ancestor's infinite lock stays, though it covers path.
  std::erase_if(locks_, [&](const Lock& l) { return Within(l.path, path); });
}

std::size_t LockTable::Size() {
  std::lock_guard<std::mutex> g(mu_);
  DropExpired(now_());
  return locks_.size();
}

}  // namespace dav
