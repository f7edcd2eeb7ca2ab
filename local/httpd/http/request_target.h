#pragma once

#include <string_view>

#include "httpd/core/request.h"

namespace httpd {

// ParseRequestTarget fills r.path (decoded) and r.rawQuery from a request
// target in origin form ("/a%20b?x"), absolute form ("http://host/a?x", which
// also sets r.host) or asterisk form ("*"). It returns false for a target that
// must be refused: a bad URL, an invalid percent-escape, or a path that decodes
// to a NUL byte, which no file-system path may hold.
bool ParseRequestTarget(std::string_view target, Request& r);

}  // namespace httpd
