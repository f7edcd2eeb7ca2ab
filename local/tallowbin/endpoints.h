#pragma once

#include <memory>

#include "httpd/core/handler.h"
#include "tallowbin/page_cookie.h"
#include "tallowbin/root_dir.h"

namespace tallowbin {

// endpoints answers paths ending in the element __upload__ or __delete__ with
// the upload or delete operation (a failure answers with its status and text)
// unless the request was not a deliberate one (deliberate_request.h, against
// cookie) or the marker is the name of an entry there (409), and sends every
// other request, with its media header, on to foo. Uploads and deletes are
// those of root.
httpd::Handler endpoints(httpd::Handler foo, std::shared_ptr<const RootDir> root,
                         std::shared_ptr<const PageCookie> cookie);

// isUploaded and isDeleted tell whether the last element of r's path is
// exactly __upload__ or __delete__.
bool isUploaded(const httpd::Request& r);
bool isDeleted(const httpd::Request& r);

}  // namespace tallowbin
