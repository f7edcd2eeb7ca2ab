/*
 * Converts between raw bytes and %XX escapes, each function in a single pass; the two encoders
 * share AppendEscaped and differ in which bytes they let through.
 */
#include "httpd/http/url_escape.h"

#include "base/ascii.h"

namespace httpd {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Each half of the byte picks a digit: 0x0A gives %0A. With a signed c, bytes from 0x80 up would
// index before kHex.
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool IsPathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Output is not scanned again, so "%2541" becomes "%41". s must not view out, which is cleared
// first.
bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = base::HexValue(s[i + 1]);
    int lo = base::HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + path.size() / 4);
  for (unsigned char c : path) {
    if (IsPathChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeHeaderUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    // Keeping "%" leaves existing escapes intact: "/a%20b" passes unchanged, where EscapePath
    // would give "/a%2520b".
    if (c <= 0x20 || c >= 0x7F || c == '\\') {
      AppendEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace httpd
