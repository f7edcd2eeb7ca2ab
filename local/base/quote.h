#pragma once

#include <string>
#include <string_view>

namespace base {

// Quote returns s as a double-quoted literal: a backslash before every double
// quote and backslash, control characters and bytes that are not valid UTF-8 as
// backslash escapes (\a \b \f \n \r \t \v, \xHH, \uHHHH, \UHHHHHHHH), everything
// else unchanged. This is the %q of the system's messages and of the listing's
// delete confirmation.
std::string Quote(std::string_view s);

}  // namespace base
