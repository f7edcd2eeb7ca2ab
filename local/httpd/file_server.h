#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "httpd/handler.h"

namespace httpd {

struct FileServerOptions {
  // hidden names entries that are not the server's to show, such as another
  // program's temporary files: they are left out of listings and answered
  // 404 as if missing. Empty hides nothing.
  std::function<bool(std::string_view name)> hidden;
  // onHiddenListed sees each hidden entry that a listing left out, with the
  // listed directory open as dirFd: the place to clear away leftovers.
  std::function<void(int dirFd, std::string_view name)> onHiddenListed;
};

// FileServer returns a handler that serves the tree under `root` (the empty
// root is the current directory). A request's path, cleaned as a rooted path
// so that ".." stays inside the root, names the file. Directories are answered
// with their index.html or, without one, with an HTML listing; files with
// Last-Modified, conditional requests and byte ranges. A path that names a
// directory without a trailing "/", or a file with one, is redirected to the
// other form, and a path ending in "/index.html" to "./".
Handler FileServer(std::string root, FileServerOptions options = {});

}  // namespace httpd
