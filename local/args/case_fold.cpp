/*
 * Changes the case of UTF-8 text by decoding it one character at a time, mapping each and encoding
 * the result into a new string. ASCII is mapped by arithmetic, the rest through one shared locale
 * handle.
 */
#include "args/case_fold.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace args {
namespace {

// The C.UTF-8 locale carries the Unicode case tables whatever the process's
// own locale is; without it only ASCII letters are mapped.
locale_t UnicodeLocale() {
  // Created on first use and kept for the life of the process; a null handle means that the locale
  // is unavailable.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return l;
}

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    // Size 0 marks a byte that does not decode; copying just that byte keeps the loop moving.
    if (r.size == 0) {
      out += s[i++];
      continue;
    }
    base::AppendRune(out, map(r.value));
    i += r.size;
  }
  return out;
}

}  // namespace

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
    if (UnicodeLocale() == locale_t{}) return r;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), UnicodeLocale()));
  });
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
    if (UnicodeLocale() == locale_t{}) return r;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), UnicodeLocale()));
  });
}

}  // namespace args
