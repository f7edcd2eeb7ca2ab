#pragma once

// Bodies for compression tests: text that deflate shrinks well, and noise
// that it cannot shrink at all.

#include <cstddef>
#include <random>
#include <string>

namespace gziphttp::testutil {

// RandomBytes is n bytes of seeded noise: the same for the same seed.
inline std::string RandomBytes(std::size_t n, unsigned seed = 42) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// TextBytes is n bytes of numbered lines of text.
inline std::string TextBytes(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919) + " of some text\n";
  s.resize(n);
  return s;
}

}  // namespace gziphttp::testutil
