#pragma once

// The lock properties as markup: the content of lockdiscovery and
// supportedlock in a PROPFIND answer, and the whole body of a LOCK answer.

#include <string>
#include <vector>

#include "dav/lock_table.h"

namespace dav {

// LockDiscoveryMarkup is one D:activelock a lock, the seconds left counted from now.
std::string LockDiscoveryMarkup(const std::vector<Lock>& locks, LockClock::time_point now);

// SupportedLockMarkup announces exclusive and shared write locks.
std::string SupportedLockMarkup();

// LockAnswer is the body of a successful LOCK: the prop with the lockdiscovery
// of the lock created or refreshed (RFC 4918 9.10.1).
std::string LockAnswer(const Lock& lock, LockClock::time_point now);

}  // namespace dav
