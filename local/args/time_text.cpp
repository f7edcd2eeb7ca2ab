/*
 * Turns the text of a time setting into an instant and the zone to show it in. ParseTime tries the
 * text as a duration first, then hands it to ReadLayout with one layout after another until one
 * reads it to the end. ReadLayout walks layout and text side by side and gathers date, clock and
 * zone in a Reading, which ParseTime completes and passes to FromCivil. An error that tests true
 * means failure, and the output is written only on success.
 */
#include "args/time_text.h"

#include <optional>
#include <string>
#include <vector>

#include "args/civil_time.h"
#include "args/duration_text.h"
#include "base/quote.h"

namespace args {
namespace {

// The element names double as the layout's own spelling.
constexpr std::string_view layouts[] = {
    "MM-DD-YYYY",
    "MM/DD/YYYY",
    "MM-DD-YY",
    "MM/DD/YY",
    "YYYY-MM-DD",
    "YYYY/MM/DD",
    "YY-MM-DD",
    "YY/MM/DD",
    "YYYY-MM-DD hh:mm:ss.fffffffff \u00b1hhmm ZONE",
    "hh:mm:ss.fffffffff \u00b1hhmm ZONE",
    "hh:mm:ss \u00b1hhmm ZONE",
    "hh:mm \u00b1hhmm ZONE",
    "hh:mm",
};

// Tried in this order as prefixes of the layout, so a longer element must stand before one it
// starts with: with YY ahead of YYYY, a four-digit year would be read as two two-digit ones.
constexpr std::string_view elements[] = {
    "YYYY", "YY", "MM", "DD", "hh", "mm", "ss", ".fffffffff", "\u00b1hhmm", "ZONE",
};

constexpr int firstYearKept = 1980;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// zoned tells an explicit +0000 from a text without an offset: only the latter becomes local time
// when ParseTime replaces the date.
struct Reading {
  Civil civil;
  bool zoned = false;
  Zone zone;
};

// Reads exactly n digits at the front of s.
bool TakeDigits(std::string_view& s, std::size_t n, int& out) {
  // On failure s and out keep their values; both change only once all n digits are read.
  if (s.size() < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

base::Error CannotParse(std::string_view value, std::string_view layout, std::string_view rest,
                        std::string_view element) {
  return base::Error("parsing time " + base::Quote(value) + " as " + base::Quote(layout) +
                     ": cannot parse " + base::Quote(rest) + " as " + base::Quote(element));
}

base::Error OutOfRange(std::string_view value, std::string_view what) {
  return base::Error("parsing time " + base::Quote(value) + ": " + std::string(what) +
                     " out of range");
}

base::Error ReadLayout(std::string_view value, std::string_view layout, Reading& r) {
  std::string_view s = value;
  std::string_view l = layout;
  Civil& c = r.civil;
  c = Civil{};
  // The clock-only layouts leave the year at 0, which is below firstYearKept and so makes
  // ParseTime fill in today's date.
  c.year = 0;
  while (!l.empty()) {
    std::string_view element;
    for (std::string_view e : elements) {
      if (l.substr(0, e.size()) == e) {
        element = e;
        break;
      }
    }
    if (element.empty()) {
      if (s.empty() || s[0] != l[0]) return CannotParse(value, layout, s, l.substr(0, 1));
      s.remove_prefix(1);
      l.remove_prefix(1);
      continue;
    }
    l.remove_prefix(element.size());
    // Errors quote the text from where the element began, even after the offset branch has removed
    // the sign.
    std::string_view rest = s;
    int n = 0;
    auto fail = [&] { return CannotParse(value, layout, rest, element); };
    if (element == "YYYY") {
      if (!TakeDigits(s, 4, n)) return fail();
      c.year = n;
    } else if (element == "YY") {
      if (!TakeDigits(s, 2, n)) return fail();
      c.year = n >= 69 ? 1900 + n : 2000 + n;
    } else if (element == "MM") {
      if (!TakeDigits(s, 2, n)) return fail();
      if (n < 1 || n > 12) return OutOfRange(value, "month");
      c.month = n;
    } else if (element == "DD") {
      if (!TakeDigits(s, 2, n)) return fail();
      c.day = n;  // checked against the month once the year is known
    } else if (element == "hh") {
      // A single digit is taken when no second one follows: "9:05" gives 9, while "25:00" takes 25
      // and fails the range check.
      if (!TakeDigits(s, s.size() >= 2 && IsDigit(s[1]) ? 2 : 1, n)) return fail();
      if (n > 23) return OutOfRange(value, "hour");
      c.hour = n;
    } else if (element == "mm") {
      if (!TakeDigits(s, 2, n)) return fail();
      if (n > 59) return OutOfRange(value, "minute");
      c.minute = n;
    } else if (element == "ss") {
      if (!TakeDigits(s, 2, n)) return fail();
      if (n > 59) return OutOfRange(value, "second");
      c.second = n;
    } else if (element == ".fffffffff") {
      // Optional: only a point followed by a digit starts a fraction.
      if (s.size() >= 2 && s[0] == '.' && IsDigit(s[1])) {
        s.remove_prefix(1);
        std::size_t digits = 0;
        std::int32_t nanos = 0;
        // Nine digits fit an int32. A tenth stays in s and fails against the space that comes next
        // in the layout.
        while (!s.empty() && IsDigit(s[0]) && digits < 9) {
          nanos = nanos * 10 + (s[0] - '0');
          s.remove_prefix(1);
          ++digits;
        }
        // Scales to nanoseconds: ".25" leaves 25 after two digits, and seven more tens make
        // 250000000.
        for (; digits < 9; ++digits) nanos *= 10;
        c.nanos = nanos;
      }
    } else if (element == "\u00b1hhmm") {
      if (s.empty() || (s[0] != '+' && s[0] != '-')) return fail();
      bool negative = s[0] == '-';
      s.remove_prefix(1);
      int hours, minutes;
      if (!TakeDigits(s, 2, hours) || !TakeDigits(s, 2, minutes)) return fail();
      if (hours > 23 || minutes > 59) return OutOfRange(value, "time zone offset");
      r.zoned = true;
      r.zone.kind = Zone::Kind::Fixed;
      // The sign covers hours and minutes alike: -0330 gives -(10800 + 1800) = -12600.
      r.zone.offsetSeconds = (negative ? -1 : 1) * (hours * 3600 + minutes * 60);
    } else if (element == "ZONE") {
      std::size_t n = 0;
      while (n < s.size() && IsUpper(s[n])) ++n;
      // The whole run of capitals is counted first, so six of them fail here instead of leaving
      // one over.
      if (n < 3 || n > 5) return fail();
      r.zone.name = std::string(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  if (!s.empty())
    return base::Error("parsing time " + base::Quote(value) + ": extra text: " + base::Quote(s));
  // Waits for the end because some layouts put the day before the year: 02-29-2020 passes,
  // 02-30-2020 does not.
  if (c.day < 1 || c.day > DaysInMonth(c.year, c.month)) return OutOfRange(value, "day");
  return {};
}

base::Error TimeOutOfRange(std::string_view value) {
  return base::Error("parsing time " + base::Quote(value) + ": time out of range");
}

}  // namespace

base::Error ParseTime(std::string_view s, Time& out) {
  Duration d;
  if (!ParseDuration(s, d)) {
    std::optional<Time> t = Add(Now(), d);
    if (!t) return TimeOutOfRange(s);
    out = *t;
    return {};
  }
  Reading r;
  base::Error err;
  for (std::string_view layout : layouts) {
    // Starts afresh each time, since a layout can fail after it has already stored an offset or
    // part of a date.
    r = Reading{};
    err = ReadLayout(s, layout, r);
    if (!err) break;
  }
  if (err) return err;
  Zone zone = r.zone;  // UTC unless the text gave an offset
  // Only the date is replaced, so "12-25-1979" becomes midnight today. Marking the zone Local
  // before FromCivil runs makes the clock time count as local.
  if (r.civil.year < firstYearKept) {
    ShownTime today = Show(Now());
    r.civil.year = today.civil.year;
    r.civil.month = today.civil.month;
    r.civil.day = today.civil.day;
    if (!r.zoned) zone.kind = Zone::Kind::Local;
  }
  std::optional<Time> t = FromCivil(r.civil, zone);
  if (!t) return TimeOutOfRange(s);
  out = *t;
  return {};
}

}  // namespace args
