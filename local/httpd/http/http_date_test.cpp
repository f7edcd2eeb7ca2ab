/*
 * Checks the HTTP date formatter and parser against fixed values, against the C library and
 * against each other. kExample is the anchor: the formatter must turn it into the fixed form, and
 * the parser must read it back from each of the three accepted forms. The other tests cover the
 * current time and malformed text, which must give an empty result.
 */
#include "httpd/http/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace httpd {
namespace {

constexpr std::int64_t kExample = 784111777;  // 1994-11-06 08:49:37 UTC

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(FormatHttpDate(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HttpDateTest, FormatAgreesWithTheCLibrary) {
  // A date every few days from 1900 to 2200, at times drifting through the day.
  for (std::int64_t t = -2208988800; t < 7258118400; t += 86400 * 3 + 3671) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char want[64];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_EQ(FormatHttpDate(t), want) << t;
  }
}

TEST(HttpDateTest, ParsesTheThreeForms) {
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kExample);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), kExample);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), kExample);
  EXPECT_EQ(ParseHttpDate("Sun Nov 06 08:49:37 1994"), kExample);
  EXPECT_EQ(ParseHttpDate("  Sun, 06 Nov 1994 08:49:37 GMT\t"), kExample);
  // Two-digit years fall in 1970..2069.
  EXPECT_EQ(ParseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT"), 0);
  // The year 69 means 2069 here, not 1969, and the result no longer fits a signed 32-bit integer.
  EXPECT_EQ(ParseHttpDate("Tuesday, 01-Jan-69 00:00:00 GMT"), 3124224000);
  EXPECT_EQ(ParseHttpDate("Tue, 29 Feb 2000 00:00:00 GMT"), 951782400);
}

TEST(HttpDateTest, RoundTrips) {
  // The last value is the start of 1969. It survives because the formatter writes four year
  // digits, so the two-digit window does not apply.
  for (std::int64_t t : {std::int64_t{0}, kExample, std::int64_t{1700000000},
                         std::int64_t{4102444799}, std::int64_t{-86400 * 365}}) {
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(t)), t) << t;
  }
}

TEST(HttpDateTest, NowIsAValidDateOfThisSecond) {
  // The clock may tick during the test, so the result is bracketed by two readings.
  std::int64_t before = std::time(nullptr);
  std::optional<std::int64_t> now = ParseHttpDate(std::string(HttpDateNow()));
  ASSERT_TRUE(now.has_value());
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, std::int64_t{std::time(nullptr)});
}

TEST(HttpDateTest, RejectsInvalidValues) {
  for (const char* s : {
           "",
           "Sun, 06 Nov 1994 08:49:37 UTC",                                 // only GMT
           "Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT",  // a list
           "Sun, 6 Nov 1994 08:49:37 GMT",                                  // one-digit day
           "Sun, 06 nov 1994 08:49:37 GMT",     // month names are case-sensitive
           "Sun, 31 Feb 1994 08:49:37 GMT",     // no such day
           "Mon, 29 Feb 2100 00:00:00 GMT",     // 2100 is no leap year
           "Sun, 06 Nov 1994 24:00:00 GMT",     // hour
           "Sun, 06 Nov 1994 08:60:37 GMT",     // minute
           "Sun, 06 Nov 1994 08:49 GMT",        // no seconds
           "Sunday, 06 Nov 1994 08:49:37 GMT",  // long day name in the fixed form
           "Sun Nov  6 08:49:37 1994 GMT",      // asctime has no zone
           "1994-11-06T08:49:37Z",
       }) {
    EXPECT_FALSE(ParseHttpDate(s).has_value()) << s;
  }
}

}  // namespace
}  // namespace httpd
