#pragma once

#include <string_view>

namespace httpd {

// StatusText returns the reason phrase of an HTTP status code ("Not Found"), or
// the empty text for a code it does not know.
std::string_view StatusText(int code);

}  // namespace httpd
