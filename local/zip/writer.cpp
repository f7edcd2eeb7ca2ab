/*
 * Turns a sequence of entries into zip bytes, strictly forwards, through a buffer that passes full
 * blocks to the sink. A stage guards the order of calls: an entry opens from idle, is fed, and
 * returns to idle at its end, after which Finish writes the directory. Fed content waits in the
 * first-block buffer until decideMethod picks stored or deflated and sends the local header;
 * prepared content skips that choice. One record per entry gathers flags, CRC and sizes for the
 * local header, the data descriptor and the central directory, so it must be final when it is
 * added there.
 */
#include "zip/writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "base/utf8.h"
#include "zip/little_endian.h"

namespace zip {
namespace {

// A file stated this close to 4 GiB may pass it once deflated (stored blocks
// add 5 bytes in 16 KiB) or when it grows while being read: it gets Zip64.
constexpr std::uint64_t kZip64From = 0xffffffffull - (16ull << 20);
constexpr std::size_t kDeflateOut = 64 * 1024;

// Packs the local time in DOS form, clamping to the years its 7-bit field can hold, 1980 to 2107.
std::uint32_t dosTime(std::int64_t mtime) {
  std::time_t t = static_cast<std::time_t>(mtime);
  std::tm tm{};
  // tm_year counts from 1900, so 80 is 1980. Month and day start at 1 in this format, hence the
  // set bits even for the earliest date.
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) return (1 << 21) | (1 << 16);  // 1980-01-01
  if (tm.tm_year > 207) return (127u << 25) | (12 << 21) | (31 << 16) | (23 << 11) | (59 << 5) | 29;
  // 05:06:07 on 2021-03-04 gives year 41, month 3, day 4, hour 5, minute 6 and 7 / 2 = 3, which
  // reads back as 6 seconds.
  return (static_cast<std::uint32_t>(tm.tm_year - 80) << 25) |
         (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21) |
         (static_cast<std::uint32_t>(tm.tm_mday) << 16) |
         (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
         (static_cast<std::uint32_t>(tm.tm_min) << 5) | (static_cast<std::uint32_t>(tm.tm_sec) / 2);
}

// The extended timestamp holds a signed 32-bit time.
std::uint32_t unixTime32(std::int64_t mtime) {
  // Going through int32_t keeps the two's complement bits of times before 1970: -1 becomes
  // 0xffffffff.
  return static_cast<std::uint32_t>(
      static_cast<std::int32_t>(std::clamp<std::int64_t>(mtime, INT32_MIN, INT32_MAX)));
}

// Plain ASCII passes too, so such names also carry the UTF-8 flag. A rune of size 0 ends the scan,
// which could not advance past it.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.size == 0) return false;
    i += r.size;
  }
  return true;
}

}  // namespace

// emit takes no more than the room left in out_, so this one reservation lasts and the buffer does
// not grow past kBlock.
Writer::Writer(Sink sink) : sink_(std::move(sink)) { out_.reserve(kBlock); }

// Nothing is flushed here: without a successful Finish, held bytes are dropped and the archive has
// no directory.
Writer::~Writer() {
  if (zReady_) deflateEnd(&z_);
}

// Makes an error permanent: the public calls test for kFailed first and return the kept failure_,
// so the caller sees the first cause and not a consequence of it.
base::Error Writer::fail(base::Error err) {
  stage_ = Stage::kFailed;
  failure_ = err;
  return err;
}

// Hands over whatever is held, even less than a block. offset_ grows by what out_ loses, so
// BytesWritten stays the same across a flush.
base::Error Writer::flush() {
  if (out_.empty()) return {};
  auto err = sink_(out_);
  offset_ += out_.size();
  out_.clear();
  if (err) return fail(err);
  return {};
}

// Buffers small pieces and cuts large ones. With 30 bytes held, a 300000-byte piece first gives
// 131042 bytes to fill the buffer, then 131072 go straight to the sink, and the last 37886 stay in
// out_.
base::Error Writer::emit(std::string_view bytes) {
  while (!bytes.empty()) {
    // The direct path needs an empty buffer, or these bytes would overtake the ones held.
    if (out_.empty() && bytes.size() >= kBlock) {
      // Large pieces (stored data) go to the sink without a copy.
      std::string_view piece = bytes.substr(0, kBlock);
      offset_ += piece.size();
      if (auto err = sink_(piece)) return fail(err);
      bytes.remove_prefix(piece.size());
      continue;
    }
    std::size_t take = std::min(bytes.size(), kBlock - out_.size());
    out_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (out_.size() == kBlock) {
      if (auto err = flush()) return err;
    }
  }
  return {};
}

// checkName refuses names that an extractor would place outside its target
// or could not create: the check before anything is written, so a refused
// entry leaves the writer usable.
base::Error Writer::checkName(std::string_view name, bool directory) {
  if (stage_ == Stage::kFailed) return failure_;
  if (stage_ == Stage::kFinished) return base::Error("zip: the archive is finished");
  // Unlike a refused name, opening an entry inside another goes through fail and ends the writer.
  if (stage_ != Stage::kIdle) return fail(base::Error("zip: an entry is still open"));
  // The length field in the headers has 16 bits. The empty case must be caught here, before back()
  // is called below.
  if (name.empty() || name.size() > 0xffff) return base::Error("zip: bad entry name length");
  if (directory != (name.back() == '/')) {
    return base::Error("zip: only a directory's name ends in '/': " + std::string(name));
  }
  // The directory's final '/' is dropped so that it does not count as an empty last element:
  // "a/../" is checked as "a" and "..". A leading '/' does leave an empty first element, which
  // refuses absolute paths.
  std::string_view rest = directory ? name.substr(0, name.size() - 1) : name;
  if (name.find('\0') != std::string_view::npos) return base::Error("zip: NUL in entry name");
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") {
      return base::Error("zip: entry name with an empty, '.' or '..' element: " +
                         std::string(name));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

// A directory has no content, so the header goes out at once with zero sizes and CRC, and the
// stage stays idle: no EndFile follows.
base::Error Writer::AddDirectory(const Entry& entry) {
  if (auto err = checkName(entry.name, true)) return err;
  entry_ = entry;
  record_ = CentralRecord{};
  // Must be taken before the header is emitted. BytesWritten includes bytes still held in out_, so
  // it is the header's position in the archive, flushed or not.
  record_.localOffset = BytesWritten();
  record_.dosTime = dosTime(entry.mtime);
  record_.unixMtime = unixTime32(entry.mtime);
  record_.mode = static_cast<std::uint16_t>(S_IFDIR | (entry.mode & 07777));
  if (validUtf8(entry.name)) record_.flags |= CentralRecord::kUtf8;
  zip64Local_ = false;
  if (auto err = writeLocalHeader(true)) return err;
  directory_.Add(record_, entry.name);
  return {};
}

// Resets the per-file state shared by the fed and prepared paths. It writes nothing, but fixes the
// local header's offset, so no bytes may be emitted between this call and that header.
void Writer::beginRecord(const Entry& entry) {
  entry_ = entry;
  record_ = CentralRecord{};
  record_.localOffset = BytesWritten();
  record_.dosTime = dosTime(entry.mtime);
  record_.unixMtime = unixTime32(entry.mtime);
  record_.mode = static_cast<std::uint16_t>(S_IFREG | (entry.mode & 07777));
  record_.crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
  if (validUtf8(entry.name)) record_.flags |= CentralRecord::kUtf8;
}

// Emits nothing yet: the local header waits for decideMethod, called by the Write that passes the
// first block or by EndFile.
base::Error Writer::BeginFile(const Entry& entry) {
  if (auto err = checkName(entry.name, false)) return err;
  beginRecord(entry);
  first_.clear();
  stage_ = Stage::kFirstBlock;
  return {};
}

base::Error Writer::AddPreparedFile(const Entry& entry, std::uint16_t method, std::string_view data,
                                    std::uint64_t size, std::uint32_t crc) {
  if (auto err = checkName(entry.name, false)) return err;
  // Both lengths go into 32-bit header fields, where 0xffffffff is reserved to mean Zip64. The
  // refusal comes before any output and leaves the writer usable.
  if (size >= 0xffffffff || data.size() >= 0xffffffff) {
    return base::Error("zip: a file known whole must be under 4 GiB: " + entry.name);
  }
  beginRecord(entry);
  record_.method = static_cast<std::uint8_t>(method);
  record_.size = size;
  record_.compressed = data.size();
  record_.crc = crc;
  zip64Local_ = false;
  if (auto err = writeLocalHeader(true)) return err;
  if (auto err = emit(data)) return err;
  directory_.Add(record_, entry_.name);
  return {};
}

base::Error Writer::BeginPreparedFile(const Entry& entry, std::uint16_t method) {
  if (auto err = checkName(entry.name, false)) return err;
  beginRecord(entry);
  record_.method = static_cast<std::uint8_t>(method);
  // The header leaves before any content is seen, so the stated size alone picks the format; a
  // descriptor follows even when the content turns out short.
  zip64Local_ = !entry_.size || *entry_.size >= kZip64From;
  record_.flags |= CentralRecord::kDescriptor;
  if (zip64Local_) record_.flags |= CentralRecord::kZip64Local;
  if (auto err = writeLocalHeader(false)) return err;
  stage_ = Stage::kPrepared;
  return {};
}

base::Error Writer::WritePrepared(std::string_view data, std::uint64_t size, std::uint32_t crc) {
  if (stage_ == Stage::kFailed) return failure_;
  if (stage_ != Stage::kPrepared) return fail(base::Error("zip: no prepared file entry open"));
  // Joins the CRC so far with the piece's own, using the piece's uncompressed length, without
  // reading the content again. Pieces must therefore arrive in file order.
  record_.crc =
      static_cast<std::uint32_t>(crc32_combine(record_.crc, crc, static_cast<z_off_t>(size)));
  record_.size += size;
  record_.compressed += data.size();
  // Without the Zip64 extra the descriptor has 4-byte sizes, and the header already sent cannot be
  // changed, so growth past them has to end the archive.
  if (!zip64Local_ && (record_.size >= 0xffffffff || record_.compressed >= 0xffffffff)) {
    return fail(base::Error("zip: " + entry_.name + " grew past 4 GiB while being read"));
  }
  return emit(data);
}

base::Error Writer::Write(std::string_view piece) {
  if (stage_ == Stage::kFailed) return failure_;
  if (stage_ == Stage::kFirstBlock) {
    std::size_t take = std::min(piece.size(), kBlock - first_.size());
    first_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    // A file of exactly kBlock bytes stops here too and is still known whole if EndFile comes
    // next.
    if (piece.empty()) return {};
    // More than a block: choose now, and go on with the rest.
    if (auto err = decideMethod(false)) return err;
  }
  if (stage_ != Stage::kStored && stage_ != Stage::kDeflated) {
    return fail(base::Error("zip: content written outside a file entry"));
  }
  record_.crc = static_cast<std::uint32_t>(
      crc32_z(record_.crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
  record_.size += piece.size();
  if (!zip64Local_ && record_.size >= 0xffffffff) {
    return fail(base::Error("zip: " + entry_.name + " grew past 4 GiB while being read"));
  }
  if (stage_ == Stage::kStored) {
    record_.compressed += piece.size();
    return emit(piece);
  }
  return deflateInto(piece, Z_NO_FLUSH, nullptr);
}

// deflateInto runs the file's deflate stream over in, appending its output to
// collect when given, else emitting it.
base::Error Writer::deflateInto(std::string_view in, int flush, std::string* collect) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  // On the heap: a caller may run on a coroutine's small stack.
  deflateOut_.resize(kDeflateOut);
  char* buf = deflateOut_.data();
  while (true) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = kDeflateOut;
    int rc = deflate(&z_, flush);
    // Z_BUF_ERROR only means that no progress was possible, as when the previous round filled the
    // buffer exactly and nothing was pending.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return fail(base::Error("zip: deflate failed"));
    }
    std::size_t produced = kDeflateOut - z_.avail_out;
    if (collect) {
      collect->append(buf, produced);
    } else {
      record_.compressed += produced;
      if (auto err = emit(std::string_view(buf, produced))) return err;
    }
    // Finishing lasts until the stream's end is written. Otherwise, all input taken and room left
    // in the buffer together show that no output is waiting inside deflate.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
  }
  return {};
}

// Settles the method from the first block and sends header and block. ended tells that the block
// is the whole file, so the header can carry the CRC and sizes; otherwise later Write calls
// continue the stream started here.
base::Error Writer::decideMethod(bool ended) {
  record_.crc = static_cast<std::uint32_t>(
      crc32_z(record_.crc, reinterpret_cast<const Bytef*>(first_.data()), first_.size()));
  record_.size = first_.size();
  bool deflated = false;
  std::string trial;
  if (!first_.empty()) {
    if (!zReady_) {
      if (deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return fail(base::Error("zip: deflate init failed"));
      }
      zReady_ = true;
    } else {
      // Also discards the unfinished trial left behind by a longer file that was stored.
      deflateReset(&z_);
    }
    // A sync flush ends the trial on a byte boundary, so that its output is
    // the start of the stream the rest of the file continues.
    if (auto err = deflateInto(first_, ended ? Z_FINISH : Z_SYNC_FLUSH, &trial)) return err;
    // A full block of 131072 bytes must shrink to 126976 or less. Below 32 bytes the division
    // gives 0, so equal length is enough to keep deflate.
    deflated = trial.size() <= first_.size() - first_.size() / 32;
  }
  record_.method = deflated ? 8 : 0;
  record_.compressed = deflated ? trial.size() : first_.size();
  zip64Local_ = !ended && (!entry_.size || *entry_.size >= kZip64From);
  if (!ended) record_.flags |= CentralRecord::kDescriptor;
  if (zip64Local_) record_.flags |= CentralRecord::kZip64Local;
  if (auto err = writeLocalHeader(ended)) return err;
  if (auto err = emit(deflated ? std::string_view(trial) : std::string_view(first_))) return err;
  stage_ = deflated ? Stage::kDeflated : Stage::kStored;
  return {};
}

// Uses entry_, record_ and zip64Local_, which must be set beforehand. known is false when a data
// descriptor will carry the CRC and sizes.
base::Error Writer::writeLocalHeader(bool known) {
  std::string h;
  Put32(h, 0x04034b50);
  Put16(h, zip64Local_ ? kVersionZip64 : kVersionDeflate);
  Put16(h, static_cast<std::uint16_t>((known ? 0 : kFlagDescriptor) |
                                      ((record_.flags & CentralRecord::kUtf8) ? kFlagUtf8 : 0)));
  Put16(h, record_.method);
  Put32(h, record_.dosTime);
  // With flag bit 3 the CRC and sizes follow the data; with Zip64 the sizes'
  // slots point to the extra, which must hold both (APPNOTE 4.4.4, 4.5.3).
  std::uint32_t size32 = known ? static_cast<std::uint32_t>(record_.size) : 0;
  std::uint32_t compressed32 = known ? static_cast<std::uint32_t>(record_.compressed) : 0;
  if (zip64Local_) size32 = compressed32 = 0xffffffff;
  Put32(h, known ? record_.crc : 0);
  Put32(h, compressed32);
  Put32(h, size32);
  Put16(h, static_cast<std::uint16_t>(entry_.name.size()));
  // The Zip64 extra takes 2 + 2 + 8 + 8 = 20 bytes, the timestamp 2 + 2 + 1 + 4 = 9.
  Put16(h, static_cast<std::uint16_t>((zip64Local_ ? 20 : 0) + 9));
  h.append(entry_.name);
  if (zip64Local_) {
    Put16(h, kExtraZip64);
    Put16(h, 16);
    Put64(h, 0);
    Put64(h, 0);
  }
  Put16(h, kExtraTimestamp);
  Put16(h, 5);
  h.push_back(1);  // the modification time alone
  Put32(h, record_.unixMtime);
  return emit(h);
}

base::Error Writer::EndFile() {
  if (stage_ == Stage::kFailed) return failure_;
  if (stage_ == Stage::kFirstBlock) {
    if (auto err = decideMethod(true)) return err;
  } else if (stage_ == Stage::kDeflated) {
    // Only a file longer than its first block arrives here with its stream still open; a shorter
    // one was finished by decideMethod above.
    if (record_.flags & CentralRecord::kDescriptor) {
      if (auto err = deflateInto({}, Z_FINISH, nullptr)) return err;
    }
  } else if (stage_ != Stage::kStored && stage_ != Stage::kPrepared) {
    return fail(base::Error("zip: no file entry to end"));
  }
  if (record_.flags & CentralRecord::kDescriptor) {
    // Write checks only the uncompressed size while deflating, so the compressed total is checked
    // here, after the stream's last output.
    if (!zip64Local_ && (record_.size >= 0xffffffff || record_.compressed >= 0xffffffff)) {
      return fail(base::Error("zip: " + entry_.name + " grew past 4 GiB while being read"));
    }
    std::string d;
    Put32(d, 0x08074b50);
    Put32(d, record_.crc);
    // The width must match what the local header announced: 24 bytes in all with Zip64, 16
    // without.
    if (zip64Local_) {
      Put64(d, record_.compressed);
      Put64(d, record_.size);
    } else {
      Put32(d, static_cast<std::uint32_t>(record_.compressed));
      Put32(d, static_cast<std::uint32_t>(record_.size));
    }
    if (auto err = emit(d)) return err;
  }
  directory_.Add(record_, entry_.name);
  stage_ = Stage::kIdle;
  return {};
}

base::Error Writer::Finish() {
  if (stage_ == Stage::kFailed) return failure_;
  if (stage_ != Stage::kIdle) return fail(base::Error("zip: an entry is still open"));
  auto emitter = [this](std::string_view bytes) { return emit(bytes); };
  // The offset is read before the first directory byte is emitted, so it marks where the directory
  // starts.
  if (auto err = directory_.Write(BytesWritten(), emitter)) return err;
  if (auto err = flush()) return err;
  stage_ = Stage::kFinished;
  return {};
}

}  // namespace zip
