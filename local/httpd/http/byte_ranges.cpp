#include "httpd/http/byte_ranges.h"

#include "base/ascii.h"

#include <limits>
#include <optional>

namespace httpd {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// ParseDigits reads a non-empty run of digits. Values too large for 64 bits
// saturate: they lie beyond any file, which is what they mean.
std::optional<std::uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

}  // namespace

RangeRequest ParseRange(std::string_view value, std::uint64_t size) {
  RangeRequest whole;
  value = base::TrimBlanks(value);
  std::size_t eq = value.find('=');
  if (eq == std::string_view::npos ||
      !base::EqualFold(base::TrimBlanks(value.substr(0, eq)), "bytes")) {
    return whole;
  }
  std::string_view set = value.substr(eq + 1);

  RangeRequest out;
  bool anySpec = false;
  bool emptySuffix = false;  // a suffix range that is satisfiable but selects nothing
  std::uint64_t total = 0;
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view spec = base::TrimBlanks(set.substr(0, comma));
    if (!spec.empty()) {  // the list syntax allows empty elements
      anySpec = true;
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return whole;
      std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
      ByteRange r;
      if (first.empty()) {
        auto suffix = ParseDigits(last);
        if (!suffix) return whole;
        if (*suffix > 0) {
          r.length = *suffix < size ? *suffix : size;
          r.start = size - r.length;
          if (r.length == 0) emptySuffix = true;
        }
      } else {
        auto from = ParseDigits(first);
        if (!from) return whole;
        std::uint64_t to = kMax;
        if (!last.empty()) {
          auto parsed = ParseDigits(last);
          if (!parsed || *parsed < *from) return whole;
          to = *parsed;
        }
        if (*from < size) {
          r.start = *from;
          r.length = (to < size - 1 ? to : size - 1) - *from + 1;
        }
      }
      if (r.length > 0) {
        out.ranges.push_back(r);
        total += r.length;
        if (total > size || total < r.length) return whole;  // or wrapped, for sizes past 2^63
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!anySpec) return whole;
  if (out.ranges.empty()) {
    // An empty representation has no bytes to send in a 206; serve it whole.
    if (emptySuffix) return whole;
    out.kind = RangeRequest::Kind::kUnsatisfiable;
    return out;
  }
  out.kind = RangeRequest::Kind::kRanges;
  return out;
}

}  // namespace httpd
