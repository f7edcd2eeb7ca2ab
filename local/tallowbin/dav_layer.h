#pragma once

#include <memory>

#include "httpd/core/handler.h"
#include "tallowbin/page_cookie.h"
#include "tallowbin/root_dir.h"

namespace tallowbin {

// davLayer answers WebDAV (RFC 4918 classes 1 and 2) on the URLs of the file
// server: OPTIONS, PROPFIND, PROPPATCH, MKCOL, PUT, DELETE, COPY, MOVE, LOCK
// and UNLOCK. GET and HEAD go on to foo (the file server) with the ETag that
// PROPFIND's getetag gives; every other method goes on to foo unchanged.
// Writes resolve their paths beneath root, never touch the server's own
// names, refuse what another site's page sent (deliberate_request.h) and are
// logged (operation_log.h). Rights are not checked here: an access layer
// outside this one decides them per method. Locks are held in memory.
httpd::Handler davLayer(httpd::Handler foo, std::shared_ptr<const RootDir> root,
                        std::shared_ptr<const PageCookie> cookie);

}  // namespace tallowbin
