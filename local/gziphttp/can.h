#pragma once

#include "httpd/core/request.h"

namespace gziphttp {

// Can tells whether the request accepts a gzip-encoded response: some item of
// some Accept-Encoding value, split at "," and trimmed of white space, is
// exactly "gzip". Quality values, other letter cases, "x-gzip" and "*" do not
// count, so a client that offers gzip only with a parameter gets no compression.
bool Can(const httpd::Request& r);

}  // namespace gziphttp
