#include "gziphttp/block_deflater.h"

#include <algorithm>

namespace gziphttp {
namespace {

// A stored block holds at most 65535 bytes (its length field is 16 bits wide).
constexpr std::size_t kStoredMax = 65535;

// The fast pass looks at this many leading bytes of a block; blocks smaller
// than twice that get the full pass only.
constexpr std::size_t kSampleSize = 8 * 1024;

std::size_t storedSize(std::size_t n) {
  std::size_t blocks = n == 0 ? 1 : (n + kStoredMax - 1) / kStoredMax;
  return n + 5 * blocks;
}

base::Error zlibError(const z_stream& zs, int code) {
  std::string text = "gzip: ";
  text += zs.msg != nullptr ? zs.msg : zError(code);
  return base::Error(std::move(text));
}

void reserve(std::string& out, std::size_t n) {
  if (out.size() < n) out.resize(n);
}

Bytef* bytes(std::string_view s) { return reinterpret_cast<Bytef*>(const_cast<char*>(s.data())); }

}  // namespace

void appendStored(std::string_view data, bool last, std::string& out, std::size_t& outLen) {
  reserve(out, outLen + storedSize(data.size()));
  char* p = out.data() + outLen;
  do {
    std::size_t n = std::min(data.size(), kStoredMax);
    bool final = last && n == data.size();
    // The three header bits (BFINAL, BTYPE 00) start on a byte boundary, as
    // every piece does, and the rest of that byte is padding.
    *p++ = final ? 1 : 0;
    *p++ = static_cast<char>(n & 0xff);
    *p++ = static_cast<char>(n >> 8);
    *p++ = static_cast<char>(~n & 0xff);
    *p++ = static_cast<char>((~n >> 8) & 0xff);
    std::copy_n(data.data(), n, p);
    p += n;
    data.remove_prefix(n);
  } while (!data.empty());
  outLen = static_cast<std::size_t>(p - out.data());
}

blockDeflater::blockDeflater() = default;

blockDeflater::~blockDeflater() {
  if (fullReady_) deflateEnd(&full_);
  if (sampleReady_) deflateEnd(&sample_);
}

bool blockDeflater::looksIncompressible(std::string_view data, std::string& out) {
  if (data.size() < 2 * kSampleSize) return false;
  if (!sampleReady_) {
    // A window as large as the sample, and a small hash: this pass only judges.
    if (deflateInit2(&sample_, 1, Z_DEFLATED, -13, 6, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    sampleReady_ = true;
  } else {
    deflateReset(&sample_);
  }
  reserve(out, deflateBound(&sample_, kSampleSize));
  sample_.next_in = bytes(data);
  sample_.avail_in = kSampleSize;
  sample_.next_out = reinterpret_cast<Bytef*>(out.data());
  sample_.avail_out = static_cast<uInt>(out.size());
  if (deflate(&sample_, Z_FINISH) != Z_STREAM_END) return false;
  // Saving less than 1/32 at level 1 means the data has been compressed
  // before; level 6 would find little more.
  return sample_.total_out > kSampleSize - kSampleSize / 32;
}

base::Error blockDeflater::Deflate(std::string_view dict, std::string_view data, bool last,
                                   std::string& out, std::size_t& outLen) {
  outLen = 0;
  if (looksIncompressible(data, out)) {
    appendStored(data, last, out, outLen);
    return {};
  }
  if (!fullReady_) {
    int code = deflateInit2(&full_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return zlibError(full_, code);
    fullReady_ = true;
  } else {
    deflateReset(&full_);
  }
  if (!dict.empty()) {
    int code = deflateSetDictionary(&full_, bytes(dict), static_cast<uInt>(dict.size()));
    if (code != Z_OK) return zlibError(full_, code);
  }
  // Room for the worst case and the sync flush's empty stored block.
  reserve(out, deflateBound(&full_, data.size()) + 16);
  full_.next_in = bytes(data);
  full_.avail_in = static_cast<uInt>(data.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    full_.next_out = reinterpret_cast<Bytef*>(out.data() + outLen);
    full_.avail_out = static_cast<uInt>(out.size() - outLen);
    int code = deflate(&full_, flush);
    outLen = out.size() - full_.avail_out;
    if (code == Z_STREAM_ERROR) return zlibError(full_, code);
    if (full_.avail_out != 0 && full_.avail_in == 0) break;
    out.resize(out.size() * 2);
  }
  if (outLen > storedSize(data.size())) {
    outLen = 0;
    appendStored(data, last, out, outLen);
  }
  return {};
}

}  // namespace gziphttp
