/*
 * Runs ParseRange over a table of field values and sizes, and compares both the kind and the
 * ranges of each answer. The rows come in three groups, by expected kind: satisfiable sets, then
 * unsatisfiable ones, then values that are ignored in favour of the whole representation.
 */
#include "httpd/http/byte_ranges.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

using Kind = RangeRequest::Kind;

struct Case {
  const char* what;
  const char* value;
  std::uint64_t size;
  Kind kind;
  // Empty unless kind is kRanges. A bad element discards the good ones before it, so
  // "bytes=0-1,x-2" expects no ranges.
  std::vector<ByteRange> ranges;
};

TEST(ParseRangeTest, Cases) {
  // Worked rows for size 100: "bytes=95-500" has its end clamped to 99, giving length 99 - 95 + 1
  // = 5, and "bytes=0-99,0-99" adds up to 200, more than the size, so it is ignored. Size 0 splits
  // two ways: "bytes=0-" starts at the end and is unsatisfiable, while "bytes=-5" selects nothing
  // and yields the whole.
  const Case cases[] = {
      {"single", "bytes=0-9", 100, Kind::kRanges, {{0, 10}}},
      {"last byte", "bytes=99-99", 100, Kind::kRanges, {{99, 1}}},
      {"open-ended", "bytes=90-", 100, Kind::kRanges, {{90, 10}}},
      {"end clamped", "bytes=95-500", 100, Kind::kRanges, {{95, 5}}},
      {"suffix", "bytes=-10", 100, Kind::kRanges, {{90, 10}}},
      {"suffix longer than file", "bytes=-500", 100, Kind::kRanges, {{0, 100}}},
      {"several, in the order asked", "bytes=50-59, 0-9", 100, Kind::kRanges, {{50, 10}, {0, 10}}},
      {"unit case and list blanks", " BYTES=0-1 ,, \t2-3 ", 100, Kind::kRanges, {{0, 2}, {2, 2}}},
      {"unsatisfiable part dropped", "bytes=0-1,200-300", 100, Kind::kRanges, {{0, 2}}},
      {"huge last-pos", "bytes=10-99999999999999999999999", 100, Kind::kRanges, {{10, 90}}},
      {"5 GiB offsets", "bytes=5368709120-", 5368709130, Kind::kRanges, {{5368709120, 10}}},

      {"start at end", "bytes=100-", 100, Kind::kUnsatisfiable, {}},
      {"huge first-pos", "bytes=99999999999999999999999-", 100, Kind::kUnsatisfiable, {}},
      {"zero suffix", "bytes=-0", 100, Kind::kUnsatisfiable, {}},
      {"all beyond", "bytes=100-200,300-", 100, Kind::kUnsatisfiable, {}},
      {"empty file, from 0", "bytes=0-", 0, Kind::kUnsatisfiable, {}},

      {"empty file, suffix", "bytes=-5", 0, Kind::kWhole, {}},
      {"other unit", "items=0-9", 100, Kind::kWhole, {}},
      {"no equals", "bytes 0-9", 100, Kind::kWhole, {}},
      {"no ranges", "bytes=", 100, Kind::kWhole, {}},
      {"only commas", "bytes=,,", 100, Kind::kWhole, {}},
      {"last before first", "bytes=9-0", 100, Kind::kWhole, {}},
      {"no dash", "bytes=9", 100, Kind::kWhole, {}},
      {"sign", "bytes=+1-2", 100, Kind::kWhole, {}},
      {"blank inside", "bytes=1 -2", 100, Kind::kWhole, {}},
      {"bare dash", "bytes=-", 100, Kind::kWhole, {}},
      {"one bad among good", "bytes=0-1,x-2", 100, Kind::kWhole, {}},
      {"more than the whole", "bytes=0-99,0-99", 100, Kind::kWhole, {}},
  };
  for (const Case& c : cases) {
    RangeRequest got = ParseRange(c.value, c.size);
    // A mismatch doesn't stop the loop, so one run reports all failing rows by name.
    EXPECT_EQ(got.kind, c.kind) << c.what;
    EXPECT_EQ(got.ranges, c.ranges) << c.what;
  }
}

}  // namespace
}  // namespace httpd
