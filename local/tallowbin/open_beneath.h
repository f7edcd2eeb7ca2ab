#pragma once

#include <string_view>

#include "tallowbin/unique_fd.h"

namespace tallowbin {

// How a path beneath a directory is looked up.
enum class Resolution {
  kKernel,  // openat2 with RESOLVE_BENEATH; element by element where the kernel lacks it
  kWalk,    // element by element, each opened without following links
};

// OpenDirBeneath opens the directory that rel names beneath the directory
// baseFd, and never one outside it. rel is a relative slash-separated path
// ("" or "." is baseFd itself). Symbolic links on the way are followed while
// they stay beneath baseFd; absolute links, and links that climb out, are
// refused, as are the kernel's magic links under /proc. The descriptor is open
// for reading where that is permitted, else only for use as a directory (a
// directory one may write and search but not read). Returns 0 and sets out, or
// the errno: EXDEV when the path leads outside baseFd.
int OpenDirBeneath(int baseFd, std::string_view rel, UniqueFd& out,
                   Resolution how = Resolution::kKernel);

}  // namespace tallowbin
