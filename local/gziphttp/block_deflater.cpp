#include "gziphttp/block_deflater.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace gziphttp {
namespace {

// A stored block holds at most 65535 bytes (its length field is 16 bits wide).
constexpr std::size_t kStoredMax = 65535;

// A block is judged by kSamples runs of kSampleSize bytes; one smaller than
// twice all of them gets the full pass only.
constexpr std::size_t kSamples = 4;
constexpr std::size_t kSampleSize = 2 * 1024;
constexpr int kSeenBits = 12;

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

// looksIncompressible judges a block from a few samples spread over it, at a
// small fraction of what a deflate pass costs: data that has been compressed
// before (media, archives) has bytes of nearly uniform frequency, so Huffman
// coding cannot shrink it, and almost no repeated strings for matches.
bool LooksIncompressible(std::string_view data) {
  if (data.size() < kSamples * kSampleSize * 2) return false;
  std::uint32_t freq[256] = {};
  std::uint32_t seen[1 << kSeenBits] = {};  // the last 4 bytes that hashed to each slot
  std::size_t repeats = 0;
  std::size_t count = 0;
  for (std::size_t k = 0; k < kSamples; ++k) {
    const auto* p =
        reinterpret_cast<const unsigned char*>(data.data()) + k * (data.size() / kSamples);
    for (std::size_t i = 0; i + 4 <= kSampleSize; ++i) {
      ++freq[p[i]];
      std::uint32_t v;
      std::memcpy(&v, p + i, 4);
      std::uint32_t h = (v * 2654435761u) >> (32 - kSeenBits);
      repeats += seen[h] == v;
      seen[h] = v;
      ++count;
    }
  }
  // Order-0 entropy in bits: count * log2(count) - sum of f * log2(f).
  double bits = static_cast<double>(count) * std::log2(static_cast<double>(count));
  for (std::uint32_t f : freq) {
    if (f != 0) bits -= f * std::log2(static_cast<double>(f));
  }
  // At 7.8 bits a byte Huffman coding saves under 3 %; under 1 in 64 strings
  // of 4 bytes seen again leaves little for matches.
  return bits > 7.8 * static_cast<double>(count) && repeats < count / 64;
}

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

BlockDeflater::BlockDeflater() = default;

BlockDeflater::~BlockDeflater() {
  if (fullReady_) deflateEnd(&full_);
}

base::Error BlockDeflater::Deflate(std::string_view dict, std::string_view data, bool last,
                                   std::string& out, std::size_t& outLen) {
  outLen = 0;
  if (LooksIncompressible(data)) {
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
