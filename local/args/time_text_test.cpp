/*
 * Checks ParseTime through the text that FormatTime gives for its result, so most cases compare
 * date, clock, offset and zone name in one string. The tests follow its branches: full dates,
 * dates replaced by today's, durations, refused text and instants out of range. All of them run
 * under the fixture's TZ setting, which makes a wrong choice between UTC and local time show up as
 * +0300 XST. Where the result depends on the current time, the clock is read before and after the
 * call.
 */
#include "args/time_text.h"

#include <gtest/gtest.h>

#include <string>

#include "args/civil_time.h"
#include "args/scoped_env_test_util.h"
#include "args/value_format.h"

namespace args {
namespace {

// Today's date in the local zone, built without FormatTime so that the expected date does not come
// from the formatter used on the result.
std::string Today() {
  Civil c = Show(Now()).civil;
  char buf[16];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(c.year), c.month, c.day);
  return buf;
}

// Runs in a zone three hours east of UTC, so that local, UTC and fixed zones
// all read differently.
class ParseTimeTest : public ::testing::Test {
 protected:
  // POSIX TZ strings count hours west of UTC as positive, so -3 here shows as +0300.
  ScopedEnv tz_{"TZ", "XST-3"};
};

// These dates are kept as written, and those without a zone must read as UTC in spite of the local
// zone. "80-01-02" is no month-first date, as 80 fails the month check, so a later layout reads it
// as 1980.
TEST_F(ParseTimeTest, LayoutsWithYearsFrom1980) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"12-25-2019", "2019-12-25 00:00:00 +0000 UTC"},
      {"12/25/2019", "2019-12-25 00:00:00 +0000 UTC"},
      {"12-25-19", "2019-12-25 00:00:00 +0000 UTC"},
      {"12/25/19", "2019-12-25 00:00:00 +0000 UTC"},
      {"2019-12-25", "2019-12-25 00:00:00 +0000 UTC"},
      {"2019/12/25", "2019-12-25 00:00:00 +0000 UTC"},
      {"19-12-25", "2019-12-25 00:00:00 +0000 UTC"},
      {"19/12/25", "2019-12-25 00:00:00 +0000 UTC"},
      {"10-11-12", "2012-10-11 00:00:00 +0000 UTC"},  // month first wins
      {"02-29-2020", "2020-02-29 00:00:00 +0000 UTC"},
      {"12-31-68", "2068-12-31 00:00:00 +0000 UTC"},
      {"80-01-02", "1980-01-02 00:00:00 +0000 UTC"},
      {"2019-12-25 10:11:12 +0100 CET", "2019-12-25 10:11:12 +0100 CET"},
      {"2019-12-25 10:11:12.5 +0100 CET", "2019-12-25 10:11:12.5 +0100 CET"},
      {"2019-12-25 9:11:12.123456789 -0330 NST", "2019-12-25 09:11:12.123456789 -0330 NST"},
      {"2019-12-25 10:11:12 +0000 UTC", "2019-12-25 10:11:12 +0000 UTC"},
  };
  for (const auto& c : cases) {
    Time t;
    base::Error err = ParseTime(c.text, t);
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(FormatTime(t), c.want) << c.text;
  }
  Time t;
  ASSERT_FALSE(ParseTime("2019-12-25 10:11:12 +0100 CET", t));
  // 10:11:12 at +0100 is 09:11:12 UTC, which is 33072 seconds after midnight: 1577232000 + 33072 =
  // 1577265072. This checks the instant itself, not just its text.
  EXPECT_EQ(t.instant.time_since_epoch(), std::chrono::seconds(1577265072));
}

// Covers both ways to get a year below 1980: one written in the text, and the 0 left by clock-only
// forms.
TEST_F(ParseTimeTest, YearsBefore1980StandForToday) {
  struct Case {
    const char* text;
    const char* clock;  // what follows today's date
  };
  const Case cases[] = {
      // Without a zone in the text the clock time is local time.
      {"12-25-1979", "00:00:00 +0300 XST"},
      {"01-02-75", "00:00:00 +0300 XST"},
      {"14:30", "14:30:00 +0300 XST"},
      {"9:05", "09:05:00 +0300 XST"},
      {"23:59", "23:59:00 +0300 XST"},
      // With one, it stays in that zone.
      {"14:30 +0200 CEST", "14:30:00 +0200 CEST"},
      {"14:30:15 -0500 EST", "14:30:15 -0500 EST"},
      {"14:30:15.25 +0000 UTC", "14:30:15.25 +0000 UTC"},
      {"1979-06-01 08:00:00 +0100 CET", "08:00:00 +0100 CET"},
  };
  for (const auto& c : cases) {
    // Midnight may pass during the call, so the date on either side of it is accepted.
    std::string before = Today();
    Time t;
    base::Error err = ParseTime(c.text, t);
    std::string after = Today();
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    std::string got = FormatTime(t);
    // The date is today's local date, whatever zone the text names.
    std::string date = got.substr(0, 10);
    EXPECT_TRUE(date == before || date == after) << c.text << ": " << got;
    // Skips the ten characters of the date and the space after it.
    EXPECT_EQ(got.substr(11), c.clock) << c.text;
  }
}

TEST_F(ParseTimeTest, DurationIsFromNow) {
  Time before = Now();
  Time t;
  ASSERT_FALSE(ParseTime("90m", t));
  Time after = Now();
  EXPECT_EQ(t.zone.kind, Zone::Kind::Local);
  // The exact instant is unknown, but it must lie 90 minutes after some moment between the two
  // clock readings.
  EXPECT_GE(t.instant, before.instant + std::chrono::minutes(90));
  EXPECT_LE(t.instant, after.instant + std::chrono::minutes(90));
  // A duration is never moved to today, even when it lands before 1980.
  ASSERT_FALSE(ParseTime("-500000h", t));
  // 500000 hours are about 57 years, so from a clock in the 2020s this lands in the 1960s or early
  // 1970s.
  EXPECT_LT(Show(t).civil.year, 1980);
}

// Since hh:mm is tried last, even a text that looks like a full date is reported against it:
// "02-30-2020" gives hour 02 and then stops at the dash where a colon is due.
TEST_F(ParseTimeTest, RefusedTextGivesTheLastLayoutsErrorAndLeavesTheTime) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"abc", R"(parsing time "abc" as "hh:mm": cannot parse "abc" as "hh")"},
      {"", R"(parsing time "" as "hh:mm": cannot parse "" as "hh")"},
      {"14", R"(parsing time "14" as "hh:mm": cannot parse "" as ":")"},
      {"14:3", R"(parsing time "14:3" as "hh:mm": cannot parse "3" as "mm")"},
      {"25:00", R"(parsing time "25:00": hour out of range)"},
      {"14:60", R"(parsing time "14:60": minute out of range)"},
      {"14:30x", R"(parsing time "14:30x": extra text: "x")"},
      {"14:30 ", R"(parsing time "14:30 ": extra text: " ")"},
      {"02-30-2020", R"(parsing time "02-30-2020" as "hh:mm": cannot parse "-30-2020" as ":")"},
      {"2019-12-25 10:11:12 +0100 cet",
       R"(parsing time "2019-12-25 10:11:12 +0100 cet" as "hh:mm": cannot parse "19-12-25 10:11:12 +0100 cet" as ":")"},
      {"1x", R"(parsing time "1x" as "hh:mm": cannot parse "x" as ":")"},
  };
  for (const auto& c : cases) {
    Time t;
    // A recognizable instant, so that any write to the output on failure would be noticed.
    t.instant = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(7));
    base::Error err = ParseTime(c.text, t);
    EXPECT_EQ(err.Text(), c.want) << c.text;
    EXPECT_EQ(t.instant.time_since_epoch(), std::chrono::seconds(7)) << c.text;
  }
}

// The first text fails in FromCivil, the second when the duration is added to now; both must give
// the same wording.
TEST_F(ParseTimeTest, DatesOutsideTheRangeOfTimeAreRefused) {
  Time t;
  EXPECT_EQ(ParseTime("12-25-9999", t).Text(), R"(parsing time "12-25-9999": time out of range)");
  EXPECT_EQ(ParseTime("2500000h", t).Text(), R"(parsing time "2500000h": time out of range)");
}

}  // namespace
}  // namespace args
