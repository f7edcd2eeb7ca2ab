// Input: the representation's size in decimal, a line feed, the Range value.
// Every range returned lies inside the representation and is not empty.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "httpd/http/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::uint64_t total = 0;
  if (nl == std::string_view::npos) return 0;
  auto [end, ec] = std::from_chars(in.data(), in.data() + nl, total);
  if (ec != std::errc() || end != in.data() + nl) return 0;

  httpd::RangeRequest req = httpd::ParseRange(in.substr(nl + 1), total);
  FUZZ_CHECK((req.kind == httpd::RangeRequest::Kind::kRanges) == !req.ranges.empty());
  std::uint64_t sum = 0;
  for (const httpd::ByteRange& r : req.ranges) {
    FUZZ_CHECK(r.length > 0 && r.start < total && r.length <= total - r.start);
    FUZZ_CHECK(r.length <= total - sum);  // overlapping sets larger than the file are refused
    sum += r.length;
  }
  return 0;
}
