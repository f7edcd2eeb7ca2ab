#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/errno_text.h"
#include "base/error.h"

namespace tallowbin {

// FsError is a failed file system call as the client reads it: the operation,
// the path and the reason in lower case, such as
// "open /music/a.txt: no such file or directory". The path is the URL path the
// client used, never the server's own: where the tree lies is none of the
// client's business. The error keeps errnum.
inline base::Error FsError(std::string_view op, std::string_view path, int errnum) {
  const std::string reason = base::ErrnoText(errnum);
  std::string text;
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return base::Error(std::move(text), errnum);
}

// ExistsError is the refusal to store path because an entry of that name is
// there already, such as "/music/a.txt: already exists".
inline base::Error ExistsError(std::string_view path) {
  return base::Error(std::string(path) + ": already exists", EEXIST);
}

}  // namespace tallowbin
