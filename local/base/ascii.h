#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// AsciiLower maps A-Z to a-z and leaves every other byte alone.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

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
