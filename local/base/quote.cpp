/*
 * Builds a quoted literal in one pass over the input. Quote decodes one UTF-8 sequence at a time,
 * copies it as it stands if IsPrintable accepts it, and otherwise writes the shortest escape that
 * fits, with AppendHex for the digits. Bytes that do not decode are escaped one by one, so each
 * round moves on by at least one byte.
 */
#include "base/quote.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "base/ascii.h"
#include "base/utf8.h"

namespace base {
namespace {

// Separators other than the ASCII blank and invisible format characters are
// escaped so that a quoted text shows every byte that matters.
bool IsInvisible(char32_t r) {
  return r == 0x00A0 || r == 0x00AD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB);
}

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return false;
  if (r < 0x7F) return true;
  // Asked before the locale's tables, so these code points are escaped even when the tables cannot
  // be loaded.
  if (IsInvisible(r)) return false;
  // Made on the first call that gets here and kept until the process ends; C++ makes this
  // initialisation safe between threads. Passing a locale object to iswprint_l leaves the
  // process's own locale alone.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return true;  // without Unicode tables, keep the text readable
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

// Writes the highest digit first: 0x85 in 4 digits shifts by 12, 8, 4 and 0 and gives 0085.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HexDigit(v >> shift);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    Rune d = DecodeRune(s, i);
    // Only this byte is escaped and decoding starts again at the next, so a cut-off E2 82 becomes
    // \xe2\x82 and valid text after a bad byte survives.
    if (d.size == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    char32_t r = d.value;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, d.size));
        } else if (r < 0x80) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r <= 0xFFFF) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace base
