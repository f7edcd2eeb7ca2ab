#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zip {

// CentralRecord is what the central directory needs of an entry once its data
// is written.
struct CentralRecord {
  std::uint64_t localOffset = 0;  // of its local header
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint32_t dosTime = 0;    // DOS date << 16 | DOS time, local time
  std::uint32_t unixMtime = 0;  // for the extended timestamp extra
  std::uint16_t mode = 0;       // st_mode's low 16 bits
  std::uint8_t method = 0;      // 0 stored, 8 deflated
  std::uint8_t flags = 0;       // kDescriptor, kZip64Local
  static constexpr std::uint8_t kDescriptor = 1;
  static constexpr std::uint8_t kZip64Local = 2;
  static constexpr std::uint8_t kUtf8 = 4;
};

// CentralDirectory keeps every entry's record until the archive ends, packed as
// 42 bytes and the name in chunks of 1 MiB, so that a million entries of
// 40-byte names take 82 MiB with no copy on growth. The central directory
// records proper (46 bytes, the extras and the name) are built only when they
// are written.
//
// With SpillToFile, full chunks beyond the first kHeldChunks go to an
// unlinked temporary file (tmpfile(3), in $TMPDIR or /tmp) and are read back
// one at a time when the directory is written: its memory is then bounded
// whatever the count of entries. Where no such file can be made, the chunks
// stay in memory.
class CentralDirectory {
 public:
  static constexpr std::size_t kPackedSize = 42;
  static constexpr std::size_t kHeldChunks = 2;

  CentralDirectory() = default;
  ~CentralDirectory();
  CentralDirectory(const CentralDirectory&) = delete;
  CentralDirectory& operator=(const CentralDirectory&) = delete;

  void SpillToFile() { spill_ = true; }
  void Add(const CentralRecord& record, std::string_view name);
  std::uint64_t Count() const { return count_; }
  // MemoryBytes is what the records take in memory, chunks' unused tails included.
  std::size_t MemoryBytes() const { return held_ * kChunk; }
  // SpilledBytes is what the records take in the temporary file.
  std::uint64_t SpilledBytes() const { return fileSize_; }

  // Write emits the central directory records and the end records for an
  // archive whose directory starts at offset.
  base::Error Write(std::uint64_t offset,
                    const std::function<base::Error(std::string_view)>& emit) const;

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  // A chunk in memory, or one that has gone to the file (bytes empty).
  struct Chunk {
    std::string bytes;
    std::uint64_t fileOffset = 0;
    std::size_t fileSize = 0;
  };
  void spillOldest();

  std::vector<Chunk> chunks_;
  std::size_t held_ = 0;     // chunks in memory
  std::size_t spilled_ = 0;  // chunks in the file, the first ones
  std::uint64_t count_ = 0;
  bool spill_ = false;
  int fd_ = -1;  // the temporary file, made on the first spill
  bool fileFailed_ = false;
  std::uint64_t fileSize_ = 0;
};

}  // namespace zip
