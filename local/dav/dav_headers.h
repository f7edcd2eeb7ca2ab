#pragma once

// The small request headers of WebDAV: Depth, Overwrite, Timeout, Lock-Token.
// Each parser is given the header's value; an absent header is the caller's
// to default, since the default depends on the method.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dav {

enum class Depth { kZero, kOne, kInfinity };

base::Error ParseDepth(std::string_view value, Depth& out);

// ParseOverwrite reads "T" or "F".
base::Error ParseOverwrite(std::string_view value, bool& out);

// A timeout a client asks for; the lock table grants at most its own bound.
struct TimeoutWish {
  bool infinite = false;
  std::uint32_t seconds = 0;
};

// ParseTimeout reads "Second-N" and "Infinite" items, comma-separated, in
// the client's order of preference; items of other kinds are skipped, as the
// header allows. A value with no item it knows is an error.
base::Error ParseTimeout(std::string_view value, std::vector<TimeoutWish>& out);

// ParseLockToken reads "<token>" of UNLOCK.
base::Error ParseLockToken(std::string_view value, std::string& token);

}  // namespace dav
