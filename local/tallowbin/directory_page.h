#pragma once

#include <string>
#include <string_view>

#include "httpd/static/file_server.h"
#include "tallowbin/page_controls.h"
#include "tallowbin/page_cookie.h"

namespace tallowbin {

// directoryPage is the page that the file server makes of a directory without
// an index page (httpd::DirectoryPage), in this order: the page head and the
// upload form, the ".." button, the listing with a delete button in front of
// every entry, and one line feed more. The page sets cookie, which a
// browser's delete must show (deliberate_request.h).
httpd::DirectoryPage directoryPage(const PageCookie& cookie);

// directoryPage with controls is that page with only the controls its visitor
// may use: without upload no form, without del no delete buttons (the ".."
// button and the listing stay). With both it is the page above, byte for byte.
httpd::DirectoryPage directoryPage(const PageCookie& cookie, PageControls controls);

// pageHead and uploadForm are the page's first bytes; the form posts to
// ./__upload__.
std::string_view pageHead();
std::string_view uploadForm();

// appendDeleteButton appends the delete button of the entry whose link target
// is href, as the listing writes it (percent-encoded, HTML-escaped): a link to
// href/__delete__ that asks the browser's user first.
void appendDeleteButton(std::string& out, std::string_view href);

}  // namespace tallowbin
