#pragma once

#include <memory>
#include <optional>
#include <string>

#include "httpd/core/handler.h"
#include "httpd/static/file_server.h"
#include "tallowbin/access.h"
#include "tallowbin/page_cookie.h"

namespace tallowbin {

// handler is the whole request chain for the root d, outermost first: path
// cleaning, compression, endpoints (upload, delete, media types) and the
// static file server, which makes the directory pages (directory_page.h). d
// is resolved here, once, into the one RootDir that every layer of the chain
// works on. Directory pages carry the cookie of pageKey (loadPageKey);
// without one, a key of the chain's own.
httpd::Handler handler(std::string d, const PageCookie::Key& pageKey);
httpd::Handler handler(std::string d);
// With access (access_settings.h), who may do what is decided first, after
// path cleaning, and the directory pages show each visitor the controls of
// their right; a null access is the chain above.
httpd::Handler handler(std::string d, const PageCookie::Key& pageKey,
                       std::shared_ptr<Access> access);

// fserve is the static file server of the root d; with page, directories
// without an index page are answered with that page.
httpd::Handler fserve(std::string d, std::optional<httpd::DirectoryPage> page = {});

}  // namespace tallowbin
