#pragma once

#include "base/error.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"
#include "tallowbin/root_dir.h"

namespace tallowbin {

// upload stores the first file part of the multipart form field "file" in the
// directory under root that r's path names (its directory part), under the submitted
// file name's last element, and redirects (303) to that directory. The body is
// streamed to a temporary file, and the file appears under its name only once
// the whole form has arrived intact; it never replaces an existing entry
// ("already exists"). On failure nothing has been written to w and no file is
// left; the error's text is the client's answer.
base::Error upload(httpd::ResponseWriter& w, httpd::Request& r, const RootDir& root);

}  // namespace tallowbin
