#pragma once

#include <string>
#include <string_view>

#include <memory>

#include "httpd/handler.h"
#include "tallowbin/root_dir.h"

namespace tallowbin {

// withDel decorates the directory pages of root: it writes the ".." button, runs foo into
// an in-memory recorder and writes the recorded listing with a delete button
// in front of every entry line. foo's status and headers are dropped; the
// client keeps the 200 that the page head already sent. Other requests go to
// foo untouched.
httpd::Handler withDel(httpd::Handler foo, std::shared_ptr<const RootDir> root);

// decorateListing rewrites a recorded listing: every line holding an entry
// link gets its delete button, and every line, the last included, is followed
// by a line feed.
std::string decorateListing(std::string_view listing);

}  // namespace tallowbin
