#pragma once

#include <string_view>

#include "httpd/core/handler.h"
#include "tallowbin/page_cookie.h"

// Uploads and deletes are plain links and forms, so anything that follows
// links or loads a page's resources could set them off: a crawler or mirroring
// tool walking the listing, a link checker's HEAD requests, another site's
// <img> or auto-submitting form in the user's browser. This decides, in one
// place, whether a marker request was asked for deliberately: by the page's
// own button or form, or by a client addressing the URL directly (curl, a
// script).
namespace tallowbin {

enum class Operation { kUpload, kDelete };

enum class Refusal {
  kNone,
  kHead,           // HEAD asks about a resource and never changes one
  kForeign,        // a browser sent it on behalf of another site
  kNotNavigation,  // a delete link followed by a program, or a page's embedded request
  kNoPageCookie,   // a browser's delete that does not show the page's cookie
};

// deliberateRefusal tells why r must not run op, or kNone when it may:
//  - HEAD never runs an operation;
//  - Sec-Fetch-Site "cross-site" or "same-site", or an Origin or Referer whose
//    host and port differ from the request's Host ("Origin: null" included),
//    is another site's request;
//  - a delete whose Sec-Fetch-Mode is not "navigate", or that names a page of
//    this server as Referer without the mark of a browser's navigation
//    (Upgrade-Insecure-Requests: 1, or Sec-Fetch-Mode: navigate), was not a
//    button pressed by a person.
//  - a delete from a browser (User-Agent "Mozilla/...", which every browser
//    sends and no page can change) that does not show the page cookie
//    (page_cookie.h) was not asked for on this share's page: over plain HTTP
//    to a LAN name another site's no-referrer <img>, fetch, frame or
//    scripted navigation carries none of the marks above.
// Any other request with no Referer, no Origin and no fetch metadata is a
// direct one and may run.
Refusal deliberateRefusal(const httpd::Request& r, Operation op, const PageCookie& cookie);

// refusalText is the one line that says why and how to do it instead.
std::string_view refusalText(Refusal refusal, Operation op);

// writeRefusal answers a refused request with 403 (405 with Allow for HEAD)
// and one line of text that says why and how to do it instead.
void writeRefusal(httpd::ResponseWriter& w, Refusal refusal, Operation op);

}  // namespace tallowbin
