#pragma once

#include "args/value.h"

namespace args {

// The storage a command-line flag fills: its default until the command line
// names the flag, then the last value given there. Holds an int64, a string, a
// bool, a Duration or a double, by the kind of the flag.
struct FlagCell {
  Value value;
};

}  // namespace args
