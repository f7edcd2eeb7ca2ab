#pragma once

#include <string>

#include "httpd/handler.h"

namespace httpd {

// FileServer returns a handler that serves the tree under `root` (the empty
// root is the current directory). A request's path, cleaned as a rooted path
// so that ".." stays inside the root, names the file. Directories are answered
// with their index.html or, without one, with an HTML listing; files with
// Last-Modified, conditional requests and byte ranges. A path that names a
// directory without a trailing "/", or a file with one, is redirected to the
// other form, and a path ending in "/index.html" to "./".
Handler FileServer(std::string root);

}  // namespace httpd
