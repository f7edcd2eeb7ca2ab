/*
 * Checks the duration reader and writer against tables of cases. Accepted texts are compared by
 * nanosecond count, refused ones by their exact error text, and formatted ones are read back to
 * show that nothing is lost on the way. The limits of the int64 range appear in all three tables.
 */
#include "args/duration_text.h"

#include <gtest/gtest.h>

namespace args {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseDuration, Accepts) {
  struct Case {
    const char* text;
    Duration want;
  };
  // Covers signs, numbers with digits on only one side of the point, both micro characters and the
  // two ends of the range.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"1h30m", minutes(90)},
      {"-1.5h", -minutes(90)},
      {"1m30s", seconds(90)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"2.s", seconds(2)},
      {"500ms", milliseconds(500)},
      {"3us", microseconds(3)},
      {"3\u00b5s", microseconds(3)},
      {"3\u03bcs", microseconds(3)},
      {"7ns", nanoseconds(7)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"1.000000001s", nanoseconds(1'000'000'001)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h", hours(2562047)},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so that a reader which reported success without storing
    // anything would fail, even for the zero cases.
    Duration d(-1);
    base::Error err = ParseDuration(c.text, d);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(d.count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, Refuses) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The texts tell apart a missing number, a missing unit and an unknown unit. Units are
  // case-sensitive, and a sign is accepted only at the start, so "1h-1m" fails on the unit "h-".
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"0.0", "time: missing unit in duration \"0.0\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1H", "time: unknown unit \"H\" in duration \"1H\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"1h-1m", "time: unknown unit \"h-\" in duration \"1h-1m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    // Any error must leave the caller's value as it was, hence the check for 42 below.
    Duration d(42);
    base::Error err = ParseDuration(c.text, d);
    EXPECT_EQ(err.Text(), c.want) << c.text;
    EXPECT_EQ(d.count(), 42) << c.text;
  }
}

TEST(FormatDuration, ReadsBack) {
  struct Case {
    Duration d;
    const char* want;
  };
  // From one second up, the smaller units are written even when zero, as in "1h30m0s"; below that
  // a single unit with a fraction is used.
  const Case cases[] = {
      {Duration(0), "0s"},
      {minutes(90), "1h30m0s"},
      {seconds(90), "1m30s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(500), "500ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(7), "7ns"},
      {-minutes(90), "-1h30m0s"},
      {hours(100) + nanoseconds(1), "100h0m0.000000001s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    Duration back;
    // Stops the test on failure, because back would then hold no value worth comparing.
    ASSERT_FALSE(ParseDuration(FormatDuration(c.d), back)) << c.want;
    EXPECT_EQ(back.count(), c.d.count()) << c.want;
  }
}

}  // namespace
}  // namespace args
