#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tallowbin/unique_fd.h"

namespace tallowbin {

// How a file's content is recorded in the archive.
enum class ZipMethod : std::uint16_t { kStored = 0, kDeflated = 8 };

// isCompressedMediaName tells names whose extension promises data that is
// compressed already (pictures, sound, video, archives): stored without a
// trial, since deflate would only spend time on them.
bool isCompressedMediaName(std::string_view name);

// ChooseMethod decides, from the first bytes of a file too long for one piece,
// how the whole of it goes into the archive: deflated unless those bytes look
// compressed already (gziphttp::LooksIncompressible). It reads; for the pool.
ZipMethod ChooseMethod(int fd, std::uint64_t size);

// ZipPiece is one piece of one file on its way through the work pool. Prepare
// (on a worker) reads it, takes its CRC-32 and turns it into the bytes the
// archive holds for it: a copy for a stored file, a piece of the file's raw
// deflate stream for a deflated one, deflated apart from the other pieces
// (gziphttp::BlockDeflater, primed with the 32 KiB before it, ended on a byte
// boundary, the last with the final bit), so that the pieces of a file are
// deflated in parallel and simply put one after another.
//
// A piece on trial, which must be a whole file, gets its method here:
// deflated when that saves at least 1/32, else stored.
struct ZipPiece {
  static constexpr std::size_t kSize = 256 * 1024;

  std::shared_ptr<const UniqueFd> fd;
  std::uint64_t offset = 0;
  std::size_t length = 0;
  bool whole = false;  // the file's only piece
  bool last = false;
  bool trial = false;                     // method chosen by Prepare
  ZipMethod method = ZipMethod::kStored;  // chosen by the caller unless on trial

  // What Prepare leaves: the bytes for the archive, the CRC-32 of length
  // bytes read, or the error (a read that failed, a file that shrank).
  std::string out;
  std::uint32_t crc = 0;
  base::Error err;

  void Prepare();
  // Held is the memory the piece holds while it waits, or will hold once
  // read (its output at most the read's size and the framing of stored blocks).
  std::size_t Held() const { return out.capacity() > length ? out.capacity() : length + 64; }
};

}  // namespace tallowbin
