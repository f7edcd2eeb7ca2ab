#pragma once

// The Destination header of COPY and MOVE (RFC 4918 10.3), also the form of
// the resource tags of an If header: an absolute URL or an absolute path.

#include <string>
#include <string_view>

#include "base/error.h"

namespace dav {

struct Destination {
  std::string scheme;  // lower case, "" when only a path was given
  std::string host;    // lower case, an IPv6 address without its brackets; "" with scheme
  int port = 0;        // 0 when none was written
  std::string path;    // percent-decoded, starts with '/'
};

// ParseDestination splits value. It refuses what no file path can be: a
// relative or empty path, a NUL (plain or %00), a malformed escape, user
// information, a query or fragment. It does not judge the host or whether the
// path stays beneath the root; dot segments are left for the caller's
// path cleaning, which every path goes through.
base::Error ParseDestination(std::string_view value, Destination& out);

}  // namespace dav
