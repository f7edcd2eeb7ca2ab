#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "args/value.h"

namespace args {

// A wall-clock reading: calendar date and time of day, without a zone.
struct Civil {
  std::int64_t year = 0;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;
};

// A point in time as it reads in its own zone.
struct ShownTime {
  Civil civil;
  int offsetSeconds = 0;  // east of UTC
  std::string zoneName;   // "UTC", the local abbreviation, or the fixed zone's name
};

bool IsLeapYear(std::int64_t year);
int DaysInMonth(std::int64_t year, int month);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day);

// How t reads in t.zone (the local zone through the TZ environment).
ShownTime Show(const Time& t);

// The instant at which the wall clock in zone reads c; none when it lies
// outside the range of Time. For the local zone a reading that does not exist
// or exists twice (a daylight-saving change) gets the C library's choice.
std::optional<Time> FromCivil(const Civil& c, const Zone& zone);

// The current time in the local zone.
Time Now();

// t moved by d; none when the result lies outside the range of Time.
std::optional<Time> Add(const Time& t, Duration d);

}  // namespace args
