/*
 * Reads integers, floating-point numbers and booleans from text, reporting bad syntax separately
 * from values that do not fit. Integers are gathered as an unsigned magnitude after the sign is
 * removed, and the sign comes back only in the final range check. Floating-point text must pass a
 * grammar check here before the C library converts it under the "C" locale. The readers write
 * their result only on success.
 */
#include "args/number_text.h"

#include "base/ascii.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/quote.h"

namespace args {
namespace {

constexpr std::uint64_t maxMagnitude = std::uint64_t{1} << 63;  // of a negative int64

using base::AsciiLower;
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return base::HexValue(c) >= 0; }

// DigitValue is the digit's value, or 99 (above every base) for a foreign character.
int DigitValue(char c) {
  int d = base::HexValue(c);
  return d < 0 ? 99 : d;
}

// Digits of base (underscores skipped) into a magnitude; false when empty or
// with a foreign character.
NumError Accumulate(std::string_view digits, int base, std::uint64_t& out) {
  std::uint64_t n = 0;
  bool any = false, overflow = false;
  for (char c : digits) {
    // Skips underscores wherever they stand; callers must check their placement or exclude them
    // beforehand.
    if (c == '_') continue;
    int d = DigitValue(c);
    if (d >= base) return NumError::Syntax;
    any = true;
    // Overflow is remembered instead of returned at once, so a foreign character further on still
    // makes the text a syntax error. Once it is set, n is meaningless and no longer updated.
    if (overflow || __builtin_mul_overflow(n, static_cast<std::uint64_t>(base), &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(d), &n))
      overflow = true;
  }
  if (!any) return NumError::Syntax;
  if (overflow) return NumError::Range;
  out = n;
  return NumError::None;
}

NumError Signed(bool negative, std::uint64_t magnitude, std::int64_t& out) {
  // A negative number may reach 2^63, a positive one only 2^63 - 1.
  if (magnitude > (negative ? maxMagnitude : maxMagnitude - 1)) return NumError::Range;
  // The negation is done in unsigned arithmetic, where it cannot overflow: 0 - 2^63 wraps to 2^63,
  // which converts to the smallest int64.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return NumError::None;
}

// Underscores only between digits, where a base prefix counts as a digit.
bool UnderscoresOK(std::string_view t) {
  // Class of the previous character: '^' for the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "0x_1F" passes since the prefix counts as a digit; "1__0"
  // fails at the second underscore and "1_" at the final return.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (t.size() >= 2 && t[0] == '0' &&
      (AsciiLower(t[1]) == 'x' || AsciiLower(t[1]) == 'o' || AsciiLower(t[1]) == 'b')) {
    hex = AsciiLower(t[1]) == 'x';
    i = 2;
    saw = '0';
  }
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (IsDigit(c) || (hex && IsHexDigit(c))) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

std::string_view StripSign(std::string_view s, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    // Takes off one sign at most, so "--1" leaves "-1", which the digit checks then refuse.
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  return s;
}

// Digits of one class, then optionally a point and more; gives the position
// after them and whether any digit was seen.
std::size_t Mantissa(std::string_view s, std::size_t i, bool hex, bool& any) {
  auto isDigit = [hex](char c) { return hex ? IsHexDigit(c) : IsDigit(c); };
  // One digit on either side of the point is enough: "5." and ".5" pass, while "." leaves any
  // false.
  any = false;
  while (i < s.size() && isDigit(s[i])) ++i, any = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, any = true;
  }
  return i;
}

std::size_t Exponent(std::string_view s, std::size_t i, bool& ok) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Exponent digits are decimal even after a hexadecimal mantissa. Start is taken after the sign,
  // so "1e+" has no digits and is refused.
  std::size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  ok = i > start;
  return i;
}

// Needed because strtod is more lenient: it skips leading spaces, stops quietly at trailing text
// and takes hexadecimal text without a p exponent.
bool FloatSyntax(std::string_view s) {
  bool negative;
  std::string_view t = StripSign(s, negative);
  // StripSign reports '+' and no sign alike, so the shorter length is what reveals a sign; only
  // nan forbids one.
  bool signedText = t.size() != s.size();
  if (base::EqualFold(t, "inf") || base::EqualFold(t, "infinity")) return true;
  if (base::EqualFold(t, "nan")) return !signedText;
  bool hex = t.size() >= 2 && t[0] == '0' && AsciiLower(t[1]) == 'x';
  std::size_t i = hex ? 2 : 0;
  bool any;
  i = Mantissa(t, i, hex, any);
  if (!any) return false;
  if (hex) {
    if (i >= t.size() || AsciiLower(t[i]) != 'p') return false;
    bool ok;
    i = Exponent(t, i + 1, ok);
    return ok && i == t.size();
  }
  if (i < t.size() && AsciiLower(t[i]) == 'e') {
    bool ok;
    i = Exponent(t, i + 1, ok);
    if (!ok) return false;
  }
  return i == t.size();
}

locale_t CLocale() {
  // Created once, on first use, and kept for the life of the process. It fixes the decimal point
  // as "." whatever locale the program has set.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  return c;
}

template <typename F>
NumError ReadFloat(std::string_view s, F& out) {
  if (!FloatSyntax(s)) return NumError::Syntax;
  // The C functions need a terminating zero, which a string_view does not promise.
  std::string text(s);
  char* end = nullptr;
  // The conversion sets errno only on trouble and never clears it, so an old ERANGE would
  // otherwise be mistaken for this call's.
  errno = 0;
  F v;
  // Single precision is converted directly from the text; going through double would round twice.
  if constexpr (std::is_same_v<F, float>) {
    v = strtof_l(text.c_str(), &end, CLocale());
  } else {
    v = strtod_l(text.c_str(), &end, CLocale());
  }
  if (end != text.c_str() + text.size()) return NumError::Syntax;
  // Overflow gives an infinity with ERANGE; underflow gives ERANGE with a
  // small value, which is kept.
  if (errno == ERANGE && std::isinf(v)) return NumError::Range;
  out = v;
  return NumError::None;
}

}  // namespace

NumError ReadDecimalInt(std::string_view s, std::int64_t& out) {
  bool negative;
  std::string_view digits = StripSign(s, negative);
  // Rejects underscores before Accumulate could skip them. Empty text passes this loop and is
  // refused there for having no digits.
  for (char c : digits)
    if (!IsDigit(c)) return NumError::Syntax;
  std::uint64_t magnitude;
  if (NumError e = Accumulate(digits, 10, magnitude); e != NumError::None) return e;
  return Signed(negative, magnitude, out);
}

NumError ReadInt(std::string_view s, std::int64_t& out) {
  bool negative;
  std::string_view t = StripSign(s, negative);
  if (t.empty()) return NumError::Syntax;
  int base = 10;
  std::string_view digits = t;
  if (t[0] == '0' && t.size() > 1) {
    char p = AsciiLower(t[1]);
    // A bare "0x" is too short for a prefix and falls to the octal branch, where "x" is refused as
    // a digit. "017" is read in base 8 as 1 * 8 + 7 = 15.
    if (t.size() >= 3 && (p == 'x' || p == 'o' || p == 'b')) {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      digits = t.substr(2);
    } else {
      base = 8;
      digits = t.substr(1);
    }
  }
  // Looks at t and not at digits: without its prefix, "0x_1F" would appear to start with an
  // underscore and be refused.
  if (!UnderscoresOK(t)) return NumError::Syntax;
  std::uint64_t magnitude;
  if (NumError e = Accumulate(digits, base, magnitude); e != NumError::None) return e;
  return Signed(negative, magnitude, out);
}

NumError ReadFloat64(std::string_view s, double& out) { return ReadFloat(s, out); }
NumError ReadFloat32(std::string_view s, float& out) { return ReadFloat(s, out); }

bool ReadBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  // Any other word leaves out untouched.
  return false;
}

base::Error ParseError(std::string_view s, NumError why) {
  return base::Error("parsing " + base::Quote(s) +
                     (why == NumError::Range ? ": value out of range" : ": invalid syntax"));
}

}  // namespace args
