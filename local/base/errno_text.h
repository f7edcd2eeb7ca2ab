#pragma once

#include <string>

namespace base {

// ErrnoText is the text of an errno value as messages show it, with its first
// letter in lower case: "no such file or directory". It is safe to call from
// several threads at once.
std::string ErrnoText(int err);

}  // namespace base
