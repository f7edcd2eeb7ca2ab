/*
 * Pins the exact text of floats, times and each kind of value. Times are built from Unix seconds
 * by At, so the expected strings do not depend on ParseTime, and only the last time check relies
 * on the TZ variable.
 */
#include "args/value_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "args/flag_cell.h"
#include "args/scoped_env_test_util.h"

namespace args {
namespace {

// The two parts are added, so negative seconds count back from 1970: -1 is 23:59:59 on the last
// day of 1969.
Time At(std::int64_t unixSeconds, std::int64_t nanos, Zone zone) {
  Time t;
  t.instant = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(unixSeconds) +
                                                              std::chrono::nanoseconds(nanos));
  t.zone = std::move(zone);
  return t;
}

constexpr std::int64_t christmas2019 = 1577232000;  // 2019-12-25 00:00:00 UTC

// Cases sit on both sides of each switch to exponent form: 123456 and 1e6 at the top, 0.0001 and
// 0.00001 at the bottom.
TEST(FormatFloat, ShortestDigitsAndExponentOutsideMinus4To5) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {1, "1"},
      {100000, "100000"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
  EXPECT_EQ(FormatFloat(0.1f), "0.1");
  // 2 to the 24th has exponent 7, so it takes the exponent form, with all eight digits kept.
  EXPECT_EQ(FormatFloat(16777216.0f), "1.6777216e+07");
}

TEST(FormatTime, DateClockFractionOffsetAndZone) {
  EXPECT_EQ(FormatTime(At(christmas2019, 0, Zone{})), "2019-12-25 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatTime(At(christmas2019, 500'000'000, Zone{})), "2019-12-25 00:00:00.5 +0000 UTC");
  EXPECT_EQ(FormatTime(At(christmas2019, 1, Zone{})), "2019-12-25 00:00:00.000000001 +0000 UTC");
  EXPECT_EQ(FormatTime(At(christmas2019, 0, Zone{Zone::Kind::Fixed, 3600 + 1800, "XYZ"})),
            "2019-12-25 01:30:00 +0130 XYZ");
  // Seven hours west moves midnight to the previous day, and with no name the offset stands in for
  // it.
  EXPECT_EQ(FormatTime(At(christmas2019, 0, Zone{Zone::Kind::Fixed, -7 * 3600, ""})),
            "2019-12-24 17:00:00 -0700 -0700");
  EXPECT_EQ(FormatTime(At(-1, 0, Zone{})), "1969-12-31 23:59:59 +0000 UTC");
  ScopedEnv tz("TZ", "XST-3");
  // The zero offset given here is not used: for Local the offset and name come from TZ.
  EXPECT_EQ(FormatTime(At(christmas2019, 0, Zone{Zone::Kind::Local, 0, ""})),
            "2019-12-25 03:00:00 +0300 XST");
}

// The absent value inside the list and the map with "b" before "a" show that nested values use the
// same forms and that entries keep their order.
TEST(FormatValue, EveryKind) {
  auto cell = std::make_shared<FlagCell>();
  cell->value = std::int64_t{8100};
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {Value(), "<nil>"},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {2.5, "2.5"},
      {0.1f, "0.1"},
      {"text with \"quotes\"", "text with \"quotes\""},
      {true, "true"},
      {false, "false"},
      {Duration(std::chrono::minutes(90)), "1h30m0s"},
      {At(christmas2019, 0, Zone{}), "2019-12-25 00:00:00 +0000 UTC"},
      {List{{std::int64_t{1}, "a", Value()}}, "[1 a <nil>]"},
      {Map{{{"b", true}, {"a", 1.5}}}, "map[b:true a:1.5]"},
      {FlagCellRef{cell}, "&8100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want);
}

}  // namespace
}  // namespace args
