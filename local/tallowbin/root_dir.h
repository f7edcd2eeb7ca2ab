#pragma once

#include <string_view>

#include "base/error.h"
#include "tallowbin/unique_fd.h"

namespace tallowbin {

// OpenUnderRoot opens the directory that the URL path urlDir names (as
// toRealPath maps it) by resolving it beneath a descriptor of the root, so
// that no link on the way leads outside the root (see OpenDirBeneath). The
// root's descriptor is opened once and kept; it is opened again when the
// root's path names another directory by now (the root was replaced). Returns
// 0 and sets out, or the errno: EXDEV when the path leads outside the root.
int OpenUnderRoot(std::string_view urlDir, UniqueFd& out);

// BeneathError is the error of op on path, failed with errno err, as FsError
// shows it; a path that leads outside the root is named so.
base::Error BeneathError(std::string_view op, std::string_view path, int err);

}  // namespace tallowbin
