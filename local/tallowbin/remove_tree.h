#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tallowbin {

// RemoveTree removes the entry name of the directory parentFd and, when it is
// a directory, everything under it, depth first; shown is the entry's path in
// errors. Symbolic links are removed themselves and never followed, even when
// the tree changes while it runs: it descends through directory descriptors
// opened without following links and removes relative to them. However deep
// the tree, it holds a few descriptors and no stack of its own. It goes on
// past entries that it cannot remove and returns the first failure, such as
// "unlinkat /a/b: permission denied"; should a directory it left open
// be moved meanwhile, it stops instead of going on elsewhere.
// removed, when given, is set to the number of entries removed, the entry
// itself included (1 for a file), whether or not the removal failed.
base::Error RemoveTree(int parentFd, std::string_view name, std::string_view shown,
                       std::uint64_t* removed = nullptr);

}  // namespace tallowbin
