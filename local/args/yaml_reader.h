#pragma once

#include <string_view>

#include "args/value.h"
#include "base/error.h"

namespace args {

// Decodes the first YAML document, whose top level is a mapping (or empty or
// null, which gives no entries), into out. Plain scalars are resolved with the
// YAML 1.1 words: booleans (y, yes, true, on, n, no, false, off), null (~,
// null, empty), integers (decimal, 0x, 0o, leading-0 octal, 0b; int64, else
// uint64, else double) and floats (double, .inf, .nan). Anything else, dates
// included, stays text as written; quoted and block scalars are always text.
// A key repeated within one mapping keeps its later value. The reader's own
// error text is returned unchanged.
base::Error DecodeYAML(std::string_view text, Map& out);

}  // namespace args
