#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace gziphttp::testutil {

// Gunzip decompresses exactly one complete gzip member into out. Truncated
// input, a bad checksum and bytes after the member's trailer are errors.
inline base::Error Gunzip(std::string_view in, std::string& out) {
  out.clear();
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return base::Error("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int code = Z_OK;
  while (code == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    code = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (code == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  std::size_t left = zs.avail_in;
  inflateEnd(&zs);
  if (code != Z_STREAM_END)
    return base::Error("incomplete or corrupt gzip stream: " + std::to_string(code));
  if (left != 0) return base::Error(std::to_string(left) + " bytes after the gzip trailer");
  return {};
}

}  // namespace gziphttp::testutil
