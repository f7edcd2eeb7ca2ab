#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httpd {

// FormatHttpDate writes seconds since the Unix epoch as an IMF-fixdate in UTC:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::int64_t unixSeconds);

// ParseHttpDate reads the three forms a recipient must accept (RFC 9110
// section 5.6.7): IMF-fixdate, the obsolete RFC 850 form
// "Sunday, 06-Nov-94 08:49:37 GMT" and the asctime form
// "Sun Nov  6 08:49:37 1994". Surrounding blanks are allowed; anything else
// makes the value invalid.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// HttpDateNow returns the current time in the HTTP date format
// ("Mon, 21 Dec 2026 09:30:00 GMT"). The text is formatted once a second per
// thread and stays valid until the calling thread's next call.
std::string_view HttpDateNow();

}  // namespace httpd
