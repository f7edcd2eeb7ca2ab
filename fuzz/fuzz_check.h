#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// FUZZ_CHECK stops the run when a property does not hold, so that libFuzzer
// keeps the input as a crash like any other fault.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

// TakeLine removes the first line of in, up to a line feed or the end, and
// returns it without the line feed: fuzz inputs that build a request are one
// field a line.
inline std::string_view TakeLine(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}
