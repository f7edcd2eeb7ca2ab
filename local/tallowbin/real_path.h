#pragma once

#include <string>
#include <string_view>

#include "httpd/core/request.h"
#include "tallowbin/root_dir.h"

namespace tallowbin {

// toRealPath maps a URL path onto the file-system path it names under root,
// by lexical cleaning alone (base::UnderRoot, the static file server's own
// mapping): ".." never climbs above the root, and the empty root is the
// working directory.
std::string toRealPath(std::string_view p, const RootDir& root);

// isDir tells whether r is a directory page of root: its path ends in "/" and
// maps onto a directory (symbolic links followed) that has no index page, as
// the file server decides (httpd::IsIndexPage): its "index.html" cannot be
// examined or is no regular file.
bool isDir(const httpd::Request& r, const RootDir& root);

}  // namespace tallowbin
