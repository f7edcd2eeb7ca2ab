#pragma once

#include <string>
#include <string_view>

#include "base/errno_text.h"
#include "base/error.h"

namespace tallowbin {

// FsError is a failed file system call as the client reads it: the operation,
// the path and the reason in lower case, such as
// "open public/a.txt: no such file or directory".
inline base::Error FsError(std::string_view op, std::string_view path, int errnum) {
  const std::string reason = base::ErrnoText(errnum);
  std::string text;
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return base::Error(std::move(text));
}

}  // namespace tallowbin
