/*
 * Turns values into the text that messages show. FormatValue visits the variant and calls itself
 * for list items, map values and flag cells, leaving floats to FormatShortest and times to
 * FormatTime. FormatTime takes calendar fields, offset and zone name from a single Show call, so
 * they agree with each other.
 */
#include "args/value_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "args/civil_time.h"
#include "args/duration_text.h"
#include "args/flag_cell.h"

namespace args {
namespace {

// Instantiated per width because the shortest digits depend on it: 0.1f gives "0.1", but widened
// to double it gives "0.10000000149011612".
template <typename F>
std::string FormatShortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci reads [-]d[.ddd]e±XX: split into sign, digits and decimal exponent.
  std::string out;
  // Read from the text rather than by comparing v with zero, so that -0.0 keeps its sign.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // 123456 has exponent 5 and is written out; 1234567 has 6 and becomes 1.234567e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    // 0.0001 has digits "1" and exponent -4, so three zeros go between the point and the digit.
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
    // 100000 has the single digit "1" and exponent 5, so five zeros fill it up to six integer
    // digits.
    if (digits.size() <= intDigits) {
      out += digits + std::string(intDigits - digits.size(), '0');
    } else {
      out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  }
  return out;
}

// The width counts digits without the sign: -5 at width 2 gives "-05". The smallest int64 must not
// be passed, as it has no positive counterpart.
std::string Padded(std::int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (static_cast<int>(s.size()) < width)
    s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return v < 0 ? "-" + s : s;
}

// The sign comes from the seconds, because dividing first would lose it below one hour: -1800
// gives "-0030". Seconds beyond whole minutes are dropped.
std::string Offset(int seconds) {
  int minutes = std::abs(seconds) / 60;
  return (seconds < 0 ? "-" : "+") + Padded(minutes / 60, 2) + Padded(minutes % 60, 2);
}

}  // namespace

std::string FormatFloat(double v) { return FormatShortest(v); }
std::string FormatFloat(float v) { return FormatShortest(v); }

std::string FormatTime(const Time& t) {
  ShownTime s = Show(t);
  const Civil& c = s.civil;
  std::string out = Padded(c.year, 4) + "-" + Padded(c.month, 2) + "-" + Padded(c.day, 2) + " " +
                    Padded(c.hour, 2) + ":" + Padded(c.minute, 2) + ":" + Padded(c.second, 2);
  if (c.nanos != 0) {
    std::string fraction = Padded(c.nanos, 9);
    // Padding to nine digits first keeps leading zeros: 500000000 ends as "5", while 1 stays
    // "000000001". The nonzero check above ensures that a digit remains.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  std::string offset = Offset(s.offsetSeconds);
  out += " " + offset + " " + (s.zoneName.empty() ? offset : s.zoneName);
  return out;
}

std::string FormatDate(const Time& t) {
  Civil c = Show(t).civil;
  return Padded(c.year, 4) + "-" + Padded(c.month, 2) + "-" + Padded(c.day, 2);
}

std::string FormatValue(const Value& v) {
  struct Visitor {
    std::string operator()(const Absent&) const { return std::string(AbsentName); }
    std::string operator()(std::int64_t x) const { return std::to_string(x); }
    std::string operator()(std::uint64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const { return FormatFloat(x); }
    std::string operator()(float x) const { return FormatFloat(x); }
    // Text is not quoted, so a list holding "a b" looks the same as one holding "a" and "b".
    std::string operator()(const std::string& x) const { return x; }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(Duration x) const { return FormatDuration(x); }
    std::string operator()(const Time& x) const { return FormatTime(x); }
    std::string operator()(const List& x) const {
      std::string out = "[";
      for (std::size_t i = 0; i < x.items.size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatValue(x.items[i]);
      }
      return out + "]";
    }
    std::string operator()(const Map& x) const {
      std::string out = "map[";
      for (std::size_t i = 0; i < x.entries.size(); ++i) {
        if (i > 0) out += ' ';
        out += x.entries[i].first + ":" + FormatValue(x.entries[i].second);
      }
      return out + "]";
    }
    // The cell is shown by what it holds, which is what a reader of the
    // reference wants to know (an address would change from run to run).
    std::string operator()(const FlagCellRef& x) const {
      // An empty reference has no value to follow and shows as absent, without the ampersand.
      if (!x.cell) return std::string(AbsentName);
      return "&" + FormatValue(x.cell->value);
    }
  };
  return std::visit(Visitor{}, v.v);
}

}  // namespace args
