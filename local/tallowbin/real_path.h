#pragma once

#include <string>
#include <string_view>

#include "httpd/request.h"

namespace tallowbin {

// toRealPath maps a URL path onto the file-system path it names under the root
// (setting d), by lexical cleaning alone: ".." never climbs above the root, and
// the empty root is the working directory. It agrees with the static file
// server's own mapping.
std::string toRealPath(std::string_view p);

// isDir tells whether r is a directory page: its path ends in "/" and maps
// onto a directory (symbolic links followed) in which "index.html" cannot be
// examined.
bool isDir(const httpd::Request& r);

}  // namespace tallowbin
