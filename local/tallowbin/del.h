#pragma once

#include "httpd/core/request.h"
#include "httpd/core/response_writer.h"
#include "tallowbin/operation_failure.h"
#include "tallowbin/root_dir.h"

namespace tallowbin {

// del removes the entry under root that r's path names without its last element
// (__delete__), with everything under it and without following links, and
// redirects (303) to the directory that held it. The root itself is never
// removed. On failure nothing has been written to w; the failure (a missing
// entry 404, a lacking permission 403) is the client's answer.
OperationFailure del(httpd::ResponseWriter& w, httpd::Request& r, const RootDir& root);

}  // namespace tallowbin
