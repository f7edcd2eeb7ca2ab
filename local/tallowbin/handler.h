#pragma once

#include <string>

#include "httpd/core/handler.h"
#include "tallowbin/page_cookie.h"

namespace tallowbin {

// handler is the whole request chain for the root d, outermost first:
// compression, endpoints (page head, upload, delete, media types), delete
// buttons on listings, and the static file server. d is resolved here, once,
// into the one RootDir that every layer of the chain works on. Directory
// pages carry the cookie of pageKey (loadPageKey); without one, a key of the
// chain's own.
httpd::Handler handler(std::string d, const PageCookie::Key& pageKey);
httpd::Handler handler(std::string d);

// fserve is the static file server of the root d.
httpd::Handler fserve(std::string d);

}  // namespace tallowbin
