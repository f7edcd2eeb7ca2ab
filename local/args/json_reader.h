#pragma once

#include <string_view>

#include "args/value.h"
#include "base/error.h"

namespace args {

// Decodes a JSON document whose top level is an object (or null, which gives
// no entries) into out. Every number becomes a double, integers included;
// null becomes an absent value. A key repeated within one object keeps its
// later value. The reader's own error text is returned unchanged.
base::Error DecodeJSON(std::string_view text, Map& out);

}  // namespace args
