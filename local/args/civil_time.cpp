/*
 * Converts between instants, held as nanoseconds since 1970, and calendar readings in a zone. Show
 * adds the zone's offset and splits the result into days and a rest, while FromCivil goes the
 * other way and subtracts it. UTC and fixed zones use the day-count arithmetic here; the local
 * zone goes through the C library. Results too large for 64-bit nanoseconds come back as no value.
 */
#include "args/civil_time.h"

#include <time.h>

#include <chrono>
#include <limits>

namespace args {
namespace {

constexpr std::int64_t nanosPerSecond = 1'000'000'000;

// Rounds towards minus infinity, where plain division rounds towards zero. One second before 1970
// must fall on day -1: -1 / 86400 is 0, and the remainder with its differing sign lowers it to -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<Time> FromSeconds(std::int64_t seconds, std::int32_t nanos, const Zone& zone) {
  std::int64_t ns;
  // 64 bits of nanoseconds reach about 292 years either side of 1970, so the product and the sum
  // are both checked.
  if (__builtin_mul_overflow(seconds, nanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns))
    return std::nullopt;
  Time t;
  t.instant = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns));
  t.zone = zone;
  return t;
}

}  // namespace

bool IsLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  // The month must be 1 to 12, as it indexes the table directly.
  return days[month - 1];
}

// Counts in eras of 400 years (146097 days), with years starting on 1 March so
// that the leap day falls at the end of a year.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // January and February count as the end of the previous year. For 1970-01-01 this gives y =
  // 1969, era 4, yoe 369, mp 10, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is then 0.
  std::int64_t y = year - (month <= 2 ? 1 : 0);
  std::int64_t era = FloorDiv(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = (month + 9) % 12;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  std::int64_t z = days + 719468;
  std::int64_t era = FloorDiv(z, 146097);
  std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. With doe 135080 it is (135080 - 92 + 3 - 0) /
  // 365 = 369, the year that DaysFromCivil started from.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

ShownTime Show(const Time& t) {
  std::int64_t ns = t.instant.time_since_epoch().count();
  // Flooring keeps nanos within 0 to 999999999 before 1970 too: -1 ns is second -1 with 999999999
  // ns.
  std::int64_t seconds = FloorDiv(ns, nanosPerSecond);
  ShownTime shown;
  shown.civil.nanos = static_cast<std::int32_t>(ns - seconds * nanosPerSecond);
  switch (t.zone.kind) {
    case Zone::Kind::UTC:
      shown.zoneName = "UTC";
      break;
    case Zone::Kind::Fixed:
      shown.offsetSeconds = t.zone.offsetSeconds;
      shown.zoneName = t.zone.name;
      break;
    case Zone::Kind::Local: {
      time_t tt = static_cast<time_t>(seconds);
      struct tm tm {};
      // When the library cannot convert the time, the offset stays 0 and the name empty.
      if (localtime_r(&tt, &tm) != nullptr) {
        shown.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
        shown.zoneName = tm.tm_zone != nullptr ? tm.tm_zone : "";
      }
      break;
    }
  }
  std::int64_t local = seconds + shown.offsetSeconds;
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t rest = local - days * 86400;
  CivilFromDays(days, shown.civil.year, shown.civil.month, shown.civil.day);
  shown.civil.hour = static_cast<int>(rest / 3600);
  shown.civil.minute = static_cast<int>(rest / 60 % 60);
  shown.civil.second = static_cast<int>(rest % 60);
  return shown;
}

std::optional<Time> FromCivil(const Civil& c, const Zone& zone) {
  // Years this far out cannot be held in nanoseconds since 1970 anyway, and
  // keeping them out avoids overflow in the day count.
  if (c.year < -1'000'000 || c.year > 1'000'000) return std::nullopt;
  std::int64_t seconds;
  if (zone.kind == Zone::Kind::Local) {
    struct tm tm {};
    tm.tm_year = static_cast<int>(c.year - 1900);
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // A negative value leaves it to the library to find out whether daylight saving applies.
    tm.tm_isdst = -1;
    seconds = static_cast<std::int64_t>(mktime(&tm));
  } else {
    seconds =
        DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
    // The offset is east of UTC, so it is subtracted: 23:30 at -7200 becomes 01:30 UTC on the next
    // day.
    if (zone.kind == Zone::Kind::Fixed) seconds -= zone.offsetSeconds;
  }
  return FromSeconds(seconds, c.nanos, zone);
}

Time Now() {
  Time t;
  t.instant =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  t.zone.kind = Zone::Kind::Local;
  return t;
}

std::optional<Time> Add(const Time& t, Duration d) {
  std::int64_t ns;
  if (__builtin_add_overflow(t.instant.time_since_epoch().count(), d.count(), &ns))
    return std::nullopt;
  // Copying t first keeps its zone; only the instant moves.
  Time moved = t;
  moved.instant = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns));
  return moved;
}

}  // namespace args
