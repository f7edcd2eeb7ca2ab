/*
 * Converts between seconds since the Unix epoch and HTTP date text with its own calendar
 * arithmetic, so the result depends on neither locale nor time zone. Parsing tries three layouts
 * in turn on the trimmed text, and ToUnix then checks the ranges of the numbers read. Formatting
 * remembers its last result per thread, as does HttpDateNow for the current second, so no lock is
 * needed.
 */
#include "httpd/http/http_date.h"

#include "base/ascii.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace httpd {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// DaysFromCivil counts days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0..399: year -1 gives era -1 and
  // yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction yields the days before each month counted from March: 0 for March, (153 + 2) / 5
  // = 31 for April.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // that last date era is 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kLen[m - 1];
}

// Cursor walks the text; every reader consumes only on success.
struct Cursor {
  std::string_view s;

  bool Literal(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Digits reads exactly n digits (with `leadingBlank`, the first may be a blank).
  bool Digits(std::size_t n, int& out, bool leadingBlank = false) {
    if (s.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[i];
      // The blank counts as a zero, so " 6" reads as 6; a second blank fails.
      if (i == 0 && leadingBlank && c == ' ') continue;
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(n);
    out = v;
    return true;
  }
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        // The index counts from 0, which is why callers add 1 to the month.
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Clock reads "HH:MM:SS".
  bool Clock(int& h, int& m, int& sec) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }
};

std::optional<std::int64_t> ToUnix(int year, int month, int day, int h, int m, int s) {
  // The month is checked first because DaysInMonth uses it as an array index.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  // A leap second, written as 60, is refused.
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         h * 3600 + m * 60 + s;
}

struct DateCache {
  std::int64_t second = -1;
  std::string text;
};

thread_local DateCache cache;

}  // namespace

std::string FormatHttpDate(std::int64_t unixSeconds) {
  // By hand rather than gmtime_r and snprintf, and the last one remembered:
  // this runs for every file served, mostly for the same few times.
  thread_local std::int64_t lastSeconds = 0;
  // Matches the initial lastSeconds of 0, so the pair is valid before the first call.
  thread_local std::string last = "Thu, 01 Jan 1970 00:00:00 GMT";
  if (unixSeconds == lastSeconds) return last;
  std::int64_t days = unixSeconds / 86400;
  std::int64_t secs = unixSeconds % 86400;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 becomes day -1,
  // second 86399, which is 23:59:59 on 31 December 1969.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Adding 11 keeps the sum positive for negative days and places day 0 at index 4, "Thu".
  const int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Civil date from days since 1970-01-01 (the inverse of DaysFromCivil).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365; the last term keeps the era's final day,
  // 146096, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 0 is March and 10 is January, whose year then needs the 1
  // added back.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);

  std::string out;
  out.reserve(29);
  auto two = [&out](unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  out.append(kDays[static_cast<std::size_t>(wday)]);
  out.append(", ");
  two(day);
  out.push_back(' ');
  out.append(kMonths[month - 1]);
  out.push_back(' ');
  if (year >= 0 && year <= 9999) {
    two(static_cast<unsigned>(year / 100));
    two(static_cast<unsigned>(year % 100));
  } else {
    out.append(std::to_string(year));
  }
  out.push_back(' ');
  two(static_cast<unsigned>(secs / 3600));
  out.push_back(':');
  two(static_cast<unsigned>(secs / 60 % 60));
  out.push_back(':');
  two(static_cast<unsigned>(secs % 60));
  out.append(" GMT");
  lastSeconds = unixSeconds;
  last = out;
  return out;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  text = base::TrimBlanks(text);
  int wday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;

  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  Cursor c{text};
  if (c.OneOf(kDays, wday) && c.Literal(", ") && c.Digits(2, day) && c.Literal(" ") &&
      c.OneOf(kMonths, month) && c.Literal(" ") && c.Digits(4, year) && c.Literal(" ") &&
      c.Clock(h, m, s) && c.Literal(" GMT") && c.s.empty()) {
    return ToUnix(year, month + 1, day, h, m, s);
  }

  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  c = Cursor{text};
  // Starts from a fresh cursor because the first attempt may have consumed text: "Sunday" already
  // matches "Sun" there.
  if (c.OneOf(kLongDays, wday) && c.Literal(", ") && c.Digits(2, day) && c.Literal("-") &&
      c.OneOf(kMonths, month) && c.Literal("-") && c.Digits(2, year) && c.Literal(" ") &&
      c.Clock(h, m, s) && c.Literal(" GMT") && c.s.empty()) {
    // A two-digit year is read within 1970..2069, which keeps it from lying
    // more than 50 years ahead for the next few decades.
    year += year < 70 ? 2000 : 1900;
    return ToUnix(year, month + 1, day, h, m, s);
  }

  // asctime: "Sun Nov  6 08:49:37 1994"
  c = Cursor{text};
  // The day is padded with a blank here, so "Nov  6" is one separator followed by the
  // two-character day " 6".
  if (c.OneOf(kDays, wday) && c.Literal(" ") && c.OneOf(kMonths, month) && c.Literal(" ") &&
      c.Digits(2, day, true) && c.Literal(" ") && c.Clock(h, m, s) && c.Literal(" ") &&
      c.Digits(4, year) && c.s.empty()) {
    return ToUnix(year, month + 1, day, h, m, s);
  }
  return std::nullopt;
}

std::string_view HttpDateNow() {
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (now != cache.second) {
    cache.text = FormatHttpDate(now);
    // Recorded after the text, so if formatting throws, the cache still holds a matching pair.
    cache.second = now;
  }
  return cache.text;
}

}  // namespace httpd
