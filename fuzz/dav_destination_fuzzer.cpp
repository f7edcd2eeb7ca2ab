// Input: a Destination header value. A value that parses gives an absolute
// path without NUL, and a host exactly when it gives a scheme.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dav/destination.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  dav::Destination d;
  if (dav::ParseDestination(in, d)) return 0;
  FUZZ_CHECK(!d.path.empty() && d.path[0] == '/');
  FUZZ_CHECK(d.path.find('\0') == std::string::npos);
  FUZZ_CHECK(d.scheme.empty() == d.host.empty());
  FUZZ_CHECK(d.port >= 0 && d.port <= 65535);
  return 0;
}
