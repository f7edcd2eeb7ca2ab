#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// AsciiLower maps A-Z to a-z and leaves every other byte alone.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// AsciiLowerText is s with A-Z mapped to a-z.
inline std::string AsciiLowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// HexValue is the value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// HexDigit is the lower-case hexadecimal digit of the low four bits of v.
constexpr char HexDigit(unsigned v) { return "0123456789abcdef"[v & 15]; }

// EqualFold compares two texts ignoring ASCII letter case, as header field
// values such as "chunked" or "bytes" are compared.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// TrimBlanks drops the spaces and tabs (HTTP's optional white space) at both ends.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace base
