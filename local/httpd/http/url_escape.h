#pragma once

#include <string>
#include <string_view>

namespace httpd {

// PercentDecode decodes every %XX escape of s into out ("+" stays "+"). It
// returns false, leaving out unspecified, when a "%" is not followed by two
// hexadecimal digits.
bool PercentDecode(std::string_view s, std::string& out);

// EscapePath encodes a decoded URL path for use in a URL: every byte except
// letters, digits, "-._~" and "$&+,/:;=@" becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);

// EscapeHeaderUrl makes a URL safe to send in a header such as Location: bytes
// outside printable ASCII (CR, LF and NUL among them), the blank and the
// backslash become %XX; everything else, "%" included, stays.
std::string EscapeHeaderUrl(std::string_view url);

}  // namespace httpd
