#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/core/handler.h"
#include "httpd/static/file_server.h"
#include "tallowbin/access.h"
#include "tallowbin/page_controls.h"
#include "tallowbin/page_cookie.h"
#include "tallowbin/settings.h"

namespace tallowbin {

// handler is the whole request chain for the root d, outermost first: path
// cleaning, compression, endpoints (upload, delete, media types) and the
// static file server, which makes the directory pages (directory_page.h). d
// is resolved here, once, into the one RootDir that every layer of the chain
// works on. Directory pages carry the cookie of pageKey (loadPageKey);
// without one, a key of the chain's own. A folder as a zip (zip_download.h)
// is answered between path cleaning and compression. With dav, WebDAV
// (dav_layer.h) sits inside compression, in front of the endpoints.
// PageChoice is which directory page the chain shows (setting page) and
// what it is given: the controls the visitor gets and, for the rich page, the
// QR code of a page's URL path (unset: none).
struct PageChoice {
  PageKind kind = PageKind::kPlain;
  PageControls controls;
  std::function<std::string(std::string_view urlPath)> qrSvg;
};

//
// With access (access_settings.h), who may do what is decided first, after
// path cleaning, and the directory pages show each visitor the controls of
// their right (in place of page.controls); a null access is the chain above.
httpd::Handler handler(std::string d, const PageCookie::Key& pageKey, const PageChoice& page = {},
                       std::shared_ptr<Access> access = nullptr, bool dav = false);
httpd::Handler handler(std::string d);

// pageOf makes the directory page of choice, the one place where either kind
// is built.
httpd::DirectoryPage pageOf(const PageChoice& choice, const PageCookie& cookie);

// fserve is the static file server of the root d; with page, directories
// without an index page are answered with that page.
httpd::Handler fserve(std::string d, std::optional<httpd::DirectoryPage> page = {});

}  // namespace tallowbin
