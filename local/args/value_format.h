#pragma once

#include <string>

#include "args/value.h"

namespace args {

// The ordinary text form of a value, as messages and Arg::String show it:
// integers in decimal, true/false, text unchanged, durations as 1h30m0s,
// floats in their shortest form that reads back, points in time as
// "2019-12-25 00:00:00 +0000 UTC", lists as [a b], maps as map[k:v], a flag
// cell as & and its value, and AbsentName for an absent value.
std::string FormatValue(const Value& v);

// The shortest digits that read back as v (at 64 or 32 bits), with an
// exponent (1e+06, 1e-05) when the decimal exponent is below -4 or 6 or more;
// NaN, +Inf, -Inf.
std::string FormatFloat(double v);
std::string FormatFloat(float v);

// "2006-01-02 15:04:05.999999999 -0700 MST": the fraction only when nonzero,
// without trailing zeros; the zone's name, or its offset when it has none.
std::string FormatTime(const Time& t);

// The calendar date of t in its own zone: "2006-01-02".
std::string FormatDate(const Time& t);

}  // namespace args
