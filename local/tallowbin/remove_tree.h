#pragma once

#include <string>

#include "base/error.h"

namespace tallowbin {

// RemoveTree removes path and, when it is a directory, everything under it,
// depth first. Symbolic links are removed themselves and never followed, even
// when the tree changes while it runs: it descends through directory
// descriptors opened without following links and removes relative to them. It
// goes on past entries that it cannot remove and returns the first failure,
// such as "unlinkat public/a/b: permission denied".
base::Error RemoveTree(const std::string& path);

}  // namespace tallowbin
