#pragma once

#include <string>
#include <string_view>

#include "args/value.h"
#include "base/error.h"

namespace args {

// Reads an optionally signed sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), such as 1h30m or
// -1.5h; a bare 0 needs no unit. Errors name the text:
// `time: invalid duration "1.x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "x" in duration "1x"`.
base::Error ParseDuration(std::string_view s, Duration& out);

// The form ParseDuration reads back: 1h30m0s, 1.5s, 500ms, 2µs, 0s.
std::string FormatDuration(Duration d);

}  // namespace args
