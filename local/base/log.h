#pragma once

#include <string_view>

namespace base {

// Log writes one line to standard error, prefixed with the local date and time
// ("2026/12/21 09:30:00 "). A line feed is added unless msg ends in one. The
// line goes out in one write, so lines of concurrent tasks do not interleave.
void Log(std::string_view msg);

}  // namespace base
