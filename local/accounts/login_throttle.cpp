/*
 * Counts failed checks per address and refuses an address for a while once too many fall close
 * together. Failed records times and sets blockedUntil; Check reads it and drops an entry that no
 * longer matters. The list, ordered by last failure, and the map into it hold the same addresses
 * and change together under mu_.
 */
#include "accounts/login_throttle.h"

#include <algorithm>

namespace accounts {

bool LoginThrottle::stale(const Entry& e, Clock::time_point now) const {
  return e.blockedUntil <= now && (e.failures.empty() || e.failures.back() + kWindow <= now);
}

LoginThrottle::Decision LoginThrottle::Check(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return {};
  Entry& e = *it->second;
  if (e.blockedUntil <= now) {
    // Recent failures still count towards a block, so only a stale entry goes.
    if (stale(e, now)) {
      byLastFailure_.erase(it->second);
      byAddress_.erase(it);
    }
    return {};
  }
  Decision d;
  d.refused = true;
  // Rounded up: a client that waits as told finds the block over.
  const auto left = e.blockedUntil - now;
  d.retryAfter = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left));
  d.log = !e.logged;
  e.logged = true;
  return d;
}

void LoginThrottle::Failed(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) {
    while (!byLastFailure_.empty() &&
           (byLastFailure_.size() >= capacity_ || stale(byLastFailure_.front(), now))) {
      byAddress_.erase(byLastFailure_.front().address);
      byLastFailure_.pop_front();
    }
    if (capacity_ == 0) return;
    byLastFailure_.push_back(Entry{std::string(address), {}, {}, false});
    // The key views the string inside the list node, so the entry must be in the list first.
    it = byAddress_.emplace(byLastFailure_.back().address, std::prev(byLastFailure_.end())).first;
  } else {
    // Moves the node without copying it, so the map's iterator and the key's view stay valid.
    byLastFailure_.splice(byLastFailure_.end(), byLastFailure_, it->second);
  }
  Entry& e = *it->second;
  if (e.blockedUntil > now) return;  // refused requests compute nothing, so cannot fail
  // A failure after a block, or long after the last one, starts afresh.
  if (e.blockedUntil != Clock::time_point{} || stale(e, now)) {
    e.failures.clear();
    e.blockedUntil = {};
    e.logged = false;
  }
  if (e.failures.size() == kFailures) e.failures.erase(e.failures.begin());
  e.failures.push_back(now);
  // With the oldest of ten failures at 0 s, a tenth at 59 s blocks (60 > 59) and one at 60 s does
  // not.
  if (e.failures.size() == kFailures && e.failures.front() + kWindow > now)
    e.blockedUntil = now + kBlock;
}

std::size_t LoginThrottle::Size() {
  std::lock_guard lock(mu_);
  return byLastFailure_.size();
}

}  // namespace accounts
