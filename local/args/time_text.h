#pragma once

#include <string_view>

#include "args/value.h"
#include "base/error.h"

namespace args {

// A point in time from text, as a TIME setting reads it:
//  1. a duration (90m, -1h): now, in the local zone, plus the duration;
//  2. otherwise the first of these forms that reads the whole text:
//       MM-DD-YYYY  MM/DD/YYYY  MM-DD-YY  MM/DD/YY
//       YYYY-MM-DD  YYYY/MM/DD  YY-MM-DD  YY/MM/DD
//       YYYY-MM-DD hh:mm:ss[.f] ±hhmm ZONE   hh:mm:ss[.f] ±hhmm ZONE
//       hh:mm:ss ±hhmm ZONE   hh:mm ±hhmm ZONE   hh:mm
//     (YY 69..99 is 19YY, 00..68 is 20YY; hh one or two digits; up to nine
//     fraction digits; ZONE three to five capitals). Forms without a zone read
//     UTC, the others a fixed zone of the given offset and name.
//  3. A year below 1980 (the clock-only forms have year 0) stands for today:
//     the date becomes today's local date with the clock time kept. Without a
//     zone in the text that clock time is read as local time; with one it
//     stays in that zone.
// When no form reads the text, the error is the one of the last form, hh:mm.
base::Error ParseTime(std::string_view s, Time& out);

}  // namespace args
