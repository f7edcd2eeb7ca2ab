#pragma once

#include <string_view>

#include "httpd/core/response_writer.h"

namespace httpd {

// ReplyError answers with a plain-text error: the status `code` and the body
// `text` followed by a line feed. Any Content-Length is removed, since it would
// describe some other body.
void ReplyError(ResponseWriter& w, std::string_view text, int code);

}  // namespace httpd
