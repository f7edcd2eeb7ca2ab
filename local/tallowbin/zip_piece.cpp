#include "tallowbin/zip_piece.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "base/ascii.h"
#include "base/errno_text.h"
#include "base/read_range.h"
#include "gziphttp/block_deflater.h"

namespace tallowbin {
namespace {

// Deflate reaches back at most this far: a piece's dictionary.
constexpr std::size_t kWindow = 32 * 1024;
// What ChooseMethod reads of a file.
constexpr std::size_t kSample = 64 * 1024;

constexpr std::array<std::string_view, 41> kCompressedExtensions = {
    "7z",   "aac", "apk",  "avi",  "avif", "br",  "bz2",  "cbz", "deb",  "docx", "epub",
    "flac", "gif", "gz",   "heic", "heif", "jar", "jpeg", "jpg", "jxl",  "lz",   "lz4",
    "m4a",  "m4v", "mkv",  "mov",  "mp3",  "mp4", "odt",  "ogg", "opus", "png",  "pptx",
    "rar",  "tgz", "webm", "webp", "xlsx", "xz",  "zip",  "zst",
};

// readFully reads n bytes at offset into buf, or fails: a file that ends
// before its stated size has changed under the archive.
base::Error readFully(int fd, std::uint64_t offset, char* buf, std::size_t n) {
  while (n > 0) {
    const base::ReadRangeResult got = base::ReadRange(fd, offset, std::span(buf, n));
    if (got.err != 0) return base::Error(base::ErrnoText(got.err), got.err);
    if (got.n == 0) return base::Error("the file shrank while being read", EIO);
    buf += got.n;
    offset += got.n;
    n -= got.n;
  }
  return {};
}

std::uint32_t crcOf(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace

bool isCompressedMediaName(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot > 6) return false;
  const std::string ext = base::AsciiLowerText(name.substr(dot + 1));
  return std::find(kCompressedExtensions.begin(), kCompressedExtensions.end(), ext) !=
         kCompressedExtensions.end();
}

ZipMethod ChooseMethod(int fd, std::uint64_t size) {
  std::string head(std::min<std::uint64_t>(size, kSample), '\0');
  if (readFully(fd, 0, head.data(), head.size())) return ZipMethod::kStored;
  return gziphttp::LooksIncompressible(head) ? ZipMethod::kStored : ZipMethod::kDeflated;
}

void ZipPiece::Prepare() {
  // Deflate's state and its input are the thread's, not each piece's: a
  // piece waiting to be sent holds only its output.
  thread_local gziphttp::BlockDeflater deflater;
  thread_local std::string input;
  thread_local std::string scratch;
  const bool deflating = trial || method == ZipMethod::kDeflated;
  if (!deflating) {
    out.resize(length);
    err = readFully(fd->Get(), offset, out.data(), length);
    if (err) return;
    crc = crcOf(out);
    return;
  }
  const std::size_t dict = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kWindow));
  input.resize(dict + length);
  err = readFully(fd->Get(), offset - dict, input.data(), input.size());
  if (err) return;
  const std::string_view data = std::string_view(input).substr(dict);
  crc = crcOf(data);
  if (trial && length == 0) {
    method = ZipMethod::kStored;
    out.clear();
    return;
  }
  std::size_t outLen = 0;
  err = deflater.Deflate(std::string_view(input).substr(0, dict), data, last, scratch, outLen);
  if (err) return;
  if (trial) {
    method = outLen <= length - length / 32 ? ZipMethod::kDeflated : ZipMethod::kStored;
    if (method == ZipMethod::kStored) {
      out.assign(data);
      return;
    }
  }
  out.assign(scratch.data(), outLen);
}

}  // namespace tallowbin
