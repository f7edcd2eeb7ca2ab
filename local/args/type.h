#pragma once

#include <string_view>

namespace args {

// The type of a setting: the kind its value has once Set has accepted one.
// Plain enum with a fixed base so that numbers outside the six names can still
// be held (and are refused by Set).
enum Type : int {
  INT = 0,       // int64
  STRING = 1,    // string
  BOOL = 2,      // bool
  DURATION = 3,  // duration
  TIME = 4,      // time
  FLOAT = 5,     // float32
};

// The display name of t: the kind name that the incompatibility error uses for
// a value of t's kind ("int64", "string", "bool", "duration", "time",
// "float32"), or AbsentName for any other number.
std::string_view String(Type t);

}  // namespace args
