#pragma once

#include <string_view>

#include "httpd/core/request.h"
#include "httpd/core/response_writer.h"

namespace httpd {

// Redirect answers r with status code and a Location header for url.
//
// A url without a scheme is taken as a path: one that does not start with "/"
// is relative to the directory of r's path; the path part is cleaned lexically,
// keeping a trailing slash, so it can never start with "//" and be read as
// another host. Bytes that a header must not carry raw, and the backslash, are
// percent-encoded. A GET whose response has no Content-Type yet gets
// "text/html; charset=utf-8" and a one-line HTML body linking to the location
// (a HEAD is served as its GET, and the connection drops the body).
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

}  // namespace httpd
