#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "httpd/core/handler.h"
#include "tallowbin/root_dir.h"

namespace tallowbin {

// zipDownload answers GET (and HEAD) /dir/?download=zip, for a directory
// beneath root, with a zip archive of the tree beneath it, streamed as it is
// made (zip_stream.h); every other request goes to foo. A path without the
// trailing slash, or one that names no directory, goes to foo as well, which
// redirects or answers it as any other. The archive is named after the
// folder (Content-Disposition, RFC 6266 with RFC 8187 for non-ASCII names).
httpd::Handler zipDownload(httpd::Handler foo, std::shared_ptr<const RootDir> root);

// isZipDownload tells whether r asks for a folder as a zip: a GET whose query
// holds the parameter download=zip.
bool isZipDownload(const httpd::Request& r);

// zipDisposition is the Content-Disposition of an archive named name.zip:
// an ASCII fallback in filename (each other byte an '_') and, when name is
// not plain ASCII, the UTF-8 name percent-encoded in filename*.
std::string zipDisposition(std::string_view name);

}  // namespace tallowbin
