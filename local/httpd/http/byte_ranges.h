#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace httpd {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// What a Range field asks of a representation of a given size.
struct RangeRequest {
  enum class Kind {
    kWhole,          // serve the whole representation (no usable Range field)
    kRanges,         // serve `ranges`, in the order asked
    kUnsatisfiable,  // answer 416
  };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;
};

// ParseRange reads a Range field value ("bytes=0-99,200-,-50") against a
// representation of `size` bytes (RFC 9110 section 14). A unit other than
// bytes, or a malformed value, is ignored: the whole representation is served.
// Ranges that start at or beyond the end are dropped; if none is left the
// request is unsatisfiable. A set whose ranges add up to more than the size
// (overlaps, a sign of abuse) is ignored as well.
RangeRequest ParseRange(std::string_view value, std::uint64_t size);

}  // namespace httpd
