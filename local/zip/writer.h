#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "zip/central_directory.h"

namespace zip {

// Sink takes the next bytes of the archive. An error it returns stops the
// writer: every later call returns that error.
using Sink = std::function<base::Error(std::string_view)>;

// Entry is what the archive records of a file or directory.
struct Entry {
  std::string name;        // relative, '/'-separated; a directory's ends in '/'
  std::uint32_t mode = 0;  // st_mode: the type and the permission bits
  std::int64_t mtime = 0;  // seconds since the epoch
  // The file's size when it is known before its content (a stat). It only
  // chooses the entry's format: the sizes recorded are those of the bytes fed.
  std::optional<std::uint64_t> size;
};

// Writer writes a zip archive as a stream: it never goes back over what it
// wrote, so its output can be an HTTP body. It holds a fixed amount of memory
// (about 700 KiB: a block of input, a block of output and a deflate stream)
// and the central directory, 42 bytes and the name an entry (CentralDirectory).
//
// Each file's first block (128 KiB) is held back and deflated on trial: when
// deflate saves less than 1/32 of it, the file is stored, else deflated (raw
// deflate, level 6), and the trial's output is kept. A file that ends within
// its first block is thus known whole before its local header goes out, which
// then carries its CRC and sizes; a longer one sets flag bit 3 and follows its
// data with a data descriptor.
//
// Zip64 is used only where a field needs it, as Info-ZIP's zip does, since
// some readers of small archives know no Zip64: a file longer than a block
// whose size is unknown or near 4 GiB gets the Zip64 local extra (and 8-byte
// sizes in its data descriptor); the central directory carries Zip64 sizes
// and offsets that do not fit 32 bits; the Zip64 end records follow when the
// entry count or the directory's offset or size does not fit.
//
// A name is refused when an extractor would place it outside its target (an
// absolute path, an empty, "." or ".." element, a NUL); one that is valid
// UTF-8 carries the UTF-8 flag (bit 11), other bytes go as they are.
//
// Output reaches the sink in pieces of at most 128 KiB. The writer is bound to
// no thread, but serves one caller at a time: a caller on an event loop can run
// Write (where deflate happens) on a work pool with a sink that appends to a
// buffer, and send that buffer back on its loop.
class Writer {
 public:
  static constexpr std::size_t kBlock = 128 * 1024;

  explicit Writer(Sink sink);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // AddDirectory records a directory; its name must end in '/'.
  base::Error AddDirectory(const Entry& entry);
  // BeginFile starts a file entry, whose content follows in Write calls, ended
  // by EndFile.
  base::Error BeginFile(const Entry& entry);
  base::Error Write(std::string_view piece);
  base::Error EndFile();

  // A file whose content the caller has compressed itself (in parallel, on
  // other threads). method is 0 (stored) or 8 (raw deflate, which the caller
  // ends with the final bit). The sizes and CRC are those it reports.
  //
  // AddPreparedFile writes a file known whole: its local header carries the
  // CRC and sizes, no data descriptor follows.
  base::Error AddPreparedFile(const Entry& entry, std::uint16_t method, std::string_view data,
                              std::uint64_t size, std::uint32_t crc);
  // BeginPreparedFile starts one whose content follows in WritePrepared calls
  // (bytes as stored in the archive, with the length and CRC-32 of what they
  // hold), ended by EndFile, which writes the data descriptor.
  base::Error BeginPreparedFile(const Entry& entry, std::uint16_t method);
  base::Error WritePrepared(std::string_view data, std::uint64_t size, std::uint32_t crc);
  // Finish writes the central directory and the end records. The archive is
  // complete once it returns no error.
  base::Error Finish();

  // BytesWritten is the archive's length so far, handed to the sink or held.
  std::uint64_t BytesWritten() const { return offset_ + out_.size(); }
  // DirectoryBytes is the memory the central directory holds so far.
  std::size_t DirectoryBytes() const { return directory_.MemoryBytes(); }
  // SpillDirectory bounds the central directory's memory by moving the
  // records beyond its first 2 MiB to a temporary file (CentralDirectory).
  void SpillDirectory() { directory_.SpillToFile(); }

 private:
  enum class Stage { kIdle, kFirstBlock, kStored, kDeflated, kPrepared, kFinished, kFailed };

  base::Error checkName(std::string_view name, bool directory);
  void beginRecord(const Entry& entry);
  base::Error decideMethod(bool ended);
  base::Error writeLocalHeader(bool ended);
  base::Error deflateInto(std::string_view in, int flush, std::string* collect);
  base::Error emit(std::string_view bytes);
  base::Error flush();
  base::Error fail(base::Error err);

  Sink sink_;
  Stage stage_ = Stage::kIdle;
  base::Error failure_;
  std::uint64_t offset_ = 0;  // bytes handed to the sink
  std::string out_;           // bytes not yet handed over, under kBlock
  CentralDirectory directory_;

  // The file being written.
  Entry entry_;
  CentralRecord record_;
  std::string first_;  // the first block, held until the method is chosen
  std::string deflateOut_;
  bool zip64Local_ = false;
  z_stream z_{};
  bool zReady_ = false;
};

}  // namespace zip
