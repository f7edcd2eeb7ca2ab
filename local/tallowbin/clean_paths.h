#pragma once

#include "httpd/core/handler.h"

namespace tallowbin {

// cleanPaths answers a request whose path is not clean itself, with 301 to the
// cleaned path and the query kept, so that no layer inside sees it: a "/" put
// in front, repeated slashes collapsed, "." removed, ".." resolved (never
// above "/"), a trailing slash kept. Clean requests go to foo unchanged. It is
// the outermost layer, so the redirect is never compressed.
httpd::Handler cleanPaths(httpd::Handler foo);

}  // namespace tallowbin
