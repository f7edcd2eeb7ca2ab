#include "gziphttp/whole_body.h"

#include <libdeflate.h>

#include <cstdint>
#include <memory>

#include "gziphttp/block_deflater.h"

namespace gziphttp {
namespace {

// libdeflate's levels are not zlib's: its 6 trails zlib's 6 by up to 3 % on
// text of many repeats (1.1 % on C headers); its 7 matches or beats it on
// every text we measured, 1.5 times as fast on most (bench/README.md).
constexpr int kLevel = 7;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void putLE32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

base::Error GzipWhole(std::string_view body, std::string& member) {
  // A compressor holds 650 KiB of tables: one per thread, kept, in place of
  // one per response.
  thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(kLevel));
  if (!compressor) return base::Error("gzip: out of memory for the compressor");

  // Room for deflate's worst case is the thread's, kept; the member is just
  // as long as it is, since a cached one stays.
  thread_local std::string scratch;
  scratch.assign(kMemberHeader, sizeof kMemberHeader);
  std::size_t len = scratch.size();
  if (LooksIncompressible(body)) {
    appendStored(body, true, scratch, len);
  } else {
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), body.size());
    scratch.resize(len + bound);
    const std::size_t n = libdeflate_deflate_compress(compressor.get(), body.data(), body.size(),
                                                      scratch.data() + len, bound);
    // The bound is deflate's worst case, so zero (no room) cannot happen.
    if (n == 0) return base::Error("gzip: deflate overflowed its bound");
    len += n;
  }
  member.reserve(len + 8);
  member.assign(scratch.data(), len);
  char trailer[8];
  putLE32(trailer, libdeflate_crc32(0, body.data(), body.size()));
  putLE32(trailer + 4, static_cast<std::uint32_t>(body.size()));  // the size modulo 2^32
  member.append(trailer, sizeof trailer);
  return {};
}

}  // namespace gziphttp
