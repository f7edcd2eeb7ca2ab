#pragma once

#include <string>
#include <vector>

#include "accounts/right.h"
#include "httpd/core/request.h"
#include "tallowbin/root_dir.h"

namespace tallowbin {

// NeededRight is one right a request needs at one decoded URL path.
struct NeededRight {
  std::string path;
  accounts::Right right = accounts::Right::kRead;
  // entry: the request changes the entry at path itself (removes or renames
  // it), so a link there is not followed: it is the link that goes.
  bool entry = false;
};

// neededRights lists what r needs, its own path first:
//
//   .../__upload__                 upload in the directory it stores into
//   .../__delete__                 all for the entry it removes
//   GET, HEAD, OPTIONS, PROPFIND   read
//   POST, MKCOL, PROPPATCH,
//   LOCK, UNLOCK                   upload
//   PUT                            upload; all when it replaces an entry
//   DELETE                         all
//   COPY                           read here; at the Destination's path
//                                  upload, all when it replaces an entry
//   MOVE                           all here; at the Destination's as COPY
//   any other method               all, so that a method added later is
//                                  never let through by a gap here
//
// A Destination that cannot be read stands for "/", the whole tree: the
// request is refused as it fails there, and a limited account gets no further.
std::vector<NeededRight> neededRights(const httpd::Request& r, const RootDir& root);

}  // namespace tallowbin
