#include "args/case_fold.h"

#include <locale.h>
#include <wctype.h>

namespace args {
namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 if invalid.
std::size_t Decode(std::string_view s, std::size_t i, char32_t& r) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t min;
  if (b0 < 0x80) {
    r = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

void Encode(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The C.UTF-8 locale carries the Unicode case tables whatever the process's
// own locale is; without it only ASCII letters are mapped.
locale_t UnicodeLocale() {
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return l;
}

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = Decode(s, i, r);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    Encode(map(r), out);
    i += n;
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
