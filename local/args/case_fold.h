#pragma once

#include <string>
#include <string_view>

namespace args {

// s with every character mapped to upper or lower case by the Unicode simple
// case mapping, one character at a time. Bytes that are not valid UTF-8 are
// kept as they are.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

}  // namespace args
