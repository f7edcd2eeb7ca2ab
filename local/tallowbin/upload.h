#pragma once

#include "httpd/core/request.h"
#include "httpd/core/response_writer.h"
#include "tallowbin/operation_failure.h"
#include "tallowbin/root_dir.h"

namespace tallowbin {

// upload stores every file part of the multipart form field "file" in the
// directory under root that r's path names (its directory part), each under
// its submitted file name's last element, and redirects (303) to that
// directory once all are stored. Each file is streamed to a temporary file
// and appears under its name only once it has arrived whole and the form goes
// on intact after it (the next part's head, or the form's end); it never
// replaces an existing entry ("already exists"). Other fields are skipped,
// but for two that a folder upload and the page's "new folder" send:
//  - "path" before a file part gives that one file a relative path beneath
//    the directory (a browser's webkitRelativePath, "photos/2019/a.jpg"):
//    every element is checked as a stored name is, the missing folders on the
//    way are made beneath the directory's descriptor, and those made are
//    removed again (while empty) when the file is not stored. Without it the
//    submitted file name's directories are dropped, as they always were.
//  - "mkdir" makes the folder it names (a relative path likewise), which must
//    be new; a form with only this field stores no file and succeeds.
//
// When any file is not stored, nothing has been written to w and the failure
// names each such file, with the status of the first; the files that were
// stored stay. A request without a readable form, or without a file part, is
// a failure with status 400.
OperationFailure upload(httpd::ResponseWriter& w, httpd::Request& r, const RootDir& root);

}  // namespace tallowbin
