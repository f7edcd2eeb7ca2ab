#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace gziphttp {

// The gzip member header every response carries: deflate, no flags, mtime 0,
// no extra flags, OS unknown (255).
inline constexpr char kMemberHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};

// GzipWhole makes body, all of it in hand, one complete gzip member at the
// size of zlib's default level or smaller, in place of what member held. It
// uses libdeflate, which compresses a whole buffer at once, mostly faster than
// zlib; zlib stays where a body arrives in pieces or a block needs the bytes
// before it as a dictionary, which libdeflate cannot take. Data that is compressed already goes out
// in stored blocks.
base::Error GzipWhole(std::string_view body, std::string& member);

}  // namespace gziphttp
