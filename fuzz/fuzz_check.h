#pragma once

#include <cstdio>
#include <cstdlib>

// FUZZ_CHECK stops the run when a property does not hold, so that libFuzzer
// keeps the input as a crash like any other fault.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)
