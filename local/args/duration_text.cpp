/*
 * Converts between durations and their text, counting in whole nanoseconds. The reader takes the
 * text apart into pairs of number and unit, scales each pair by the unit table and sums them as an
 * unsigned magnitude, applying the sign at the very end. The writer also works on the magnitude,
 * splits off the fraction with a helper and puts the "-" in front last. Unsigned arithmetic is
 * what lets both directions handle the most negative duration, whose magnitude does not fit in an
 * int64. The reader stores a result only when it succeeds.
 */
#include "args/duration_text.h"

#include <cstdint>

#include "base/quote.h"

namespace args {
namespace {

constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // magnitude of the most negative duration

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
constexpr Unit units[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek small letter mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

base::Error Invalid(std::string_view orig) {
  return base::Error("time: invalid duration " + base::Quote(orig));
}

// Appends the digits of v / 10^precision's fraction, without trailing zeros
// and with a point when any digit is left; gives v / 10^precision.
std::uint64_t AppendFraction(std::string& out, std::uint64_t v, int precision) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    int d = static_cast<int>(v % 10);
    // Digits arrive lowest first, so zeros are dropped until the first other digit: 1500 with
    // precision 3 skips two zeros, keeps the 5, appends ".5" and gives 1.
    significant = significant || d != 0;
    if (significant) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (!digits.empty()) out += "." + digits;
  return v;
}

}  // namespace

base::Error ParseDuration(std::string_view s, Duration& out) {
  std::string_view orig = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass as well; "0.0" does not match and still needs
  // a unit.
  if (s == "0") {
    out = Duration(0);
    return {};
  }
  if (s.empty()) return Invalid(orig);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    std::uint64_t whole = 0;
    bool pre = false;
    while (!s.empty() && IsDigit(s[0])) {
      // Tested before the multiplication so that it cannot wrap: the largest value let through
      // becomes at most 9223372036854775809, which fits in 64 bits and is caught by the second
      // test.
      if (whole > limit / 10) return Invalid(orig);
      whole = whole * 10 + static_cast<std::uint64_t>(s[0] - '0');
      if (whole > limit) return Invalid(orig);
      s.remove_prefix(1);
      pre = true;
    }
    // Digits of the fraction beyond what 64 bits hold change nothing visible.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      while (!s.empty() && IsDigit(s[0])) {
        if (!full && fraction <= (UINT64_MAX - 9) / 10) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(s[0] - '0');
          // Grows with each digit kept, so fraction / scale stays the written fraction: ".25"
          // gives 25 and 100.
          scale *= 10;
        } else {
          full = true;
        }
        s.remove_prefix(1);
        post = true;
      }
    }
    if (!pre && !post) return Invalid(orig);
    // A unit runs up to the next digit or point, so blanks and signs become part of it: "1h 30m"
    // yields the unknown unit "h ".
    std::size_t n = 0;
    while (n < s.size() && s[n] != '.' && !IsDigit(s[n])) ++n;
    std::string_view unitName = s.substr(0, n);
    s.remove_prefix(n);
    if (unitName.empty()) return base::Error("time: missing unit in duration " + base::Quote(orig));
    const Unit* unit = nullptr;
    for (const Unit& u : units)
      if (u.name == unitName) unit = &u;
    if (unit == nullptr)
      return base::Error("time: unknown unit " + base::Quote(unitName) + " in duration " +
                         base::Quote(orig));
    // Dividing the limit avoids an overflowing product: for hours the quotient is 2562047, so
    // 2562048h is refused here.
    if (whole > limit / unit->nanos) return Invalid(orig);
    std::uint64_t v = whole * unit->nanos;
    if (fraction > 0) {
      // For 1.5h this is 5 * (3.6e12 / 10) = 1.8e12, or 30 minutes; the cast below cuts off parts
      // of a nanosecond.
      double extra = static_cast<double>(fraction) * (static_cast<double>(unit->nanos) / scale);
      if (extra >= static_cast<double>(limit)) return Invalid(orig);
      v += static_cast<std::uint64_t>(extra);
      if (v > limit) return Invalid(orig);
    }
    total += v;
    if (total > limit) return Invalid(orig);
  }
  // The positive range ends one short of the negative one, so 9223372036854775808ns is accepted
  // only with a minus sign.
  if (!negative && total > limit - 1) return Invalid(orig);
  out =
      Duration(negative ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total));
  return {};
}

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  bool negative = n < 0;
  // Converted before negating, because negating INT64_MIN as a signed number overflows.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    std::string unit;
    int precision;
    if (u < 1'000) {
      unit = "ns";
      precision = 0;
    } else if (u < 1'000'000) {
      unit = "\u00b5s";
      precision = 3;
    } else {
      unit = "ms";
      precision = 6;
    }
    std::string fraction;
    std::uint64_t whole = AppendFraction(fraction, u, precision);
    out = std::to_string(whole) + fraction + unit;
  } else {
    std::string fraction;
    // INT64_MIN leaves 9223372036 seconds and ".854775808" here, which become
    // 2562047h47m16.854775808s; hours are not folded into days.
    std::uint64_t seconds = AppendFraction(fraction, u, 9);
    out = std::to_string(seconds % 60) + fraction + "s";
    std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      std::uint64_t hours = minutes / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace args
