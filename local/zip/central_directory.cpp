/*
 * Collects the entries of a zip archive as compact records and, once all are added, turns them
 * into the archive's central directory and end records. Add packs each entry into the newest
 * chunk; when enough chunks are held in memory and spilling is on, the oldest moves to a temporary
 * file. Write walks the chunks in the order they were filled, from memory or read back from that
 * file, and hands the encoded bytes to a callback in pieces. Add's packing and Write's unpacking
 * must agree field by field.
 */
#include "zip/central_directory.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zip/little_endian.h"

namespace zip {
namespace {

// Stores v in the host's byte order, which suits records that this process alone reads back. The
// width comes from the argument's type, so changing a field's type changes the layout Write has to
// read.
template <typename T>
void pack(std::string& out, T v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

// Reads through memcpy because names of odd length leave the fields after them unaligned.
template <typename T>
T unpack(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

constexpr std::size_t kEmitPiece = 64 * 1024;

}  // namespace

CentralDirectory::~CentralDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

// spillOldest writes the oldest chunk still in memory to the file and lets it
// go; on a failure it stays, and so do all later ones.
void CentralDirectory::spillOldest() {
  if (fileFailed_) return;
  if (fd_ < 0) {
    // The file tmpfile makes has no name left to clean up, and its storage lasts while a
    // descriptor is open; the dup keeps it after fclose.
    FILE* f = std::tmpfile();
    fd_ = f == nullptr ? -1 : ::dup(::fileno(f));
    if (f != nullptr) std::fclose(f);
    if (fd_ < 0) {
      fileFailed_ = true;
      return;
    }
  }
  Chunk& c = chunks_[spilled_];
  const char* p = c.bytes.data();
  std::size_t left = c.bytes.size();
  // fileSize_ moves only once the whole chunk is written, so a failure halfway leaves c readable
  // from memory.
  std::uint64_t at = fileSize_;
  while (left > 0) {
    ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fileFailed_ = true;
      return;
    }
    p += n;
    at += static_cast<std::uint64_t>(n);
    left -= static_cast<std::size_t>(n);
  }
  c.fileOffset = fileSize_;
  c.fileSize = c.bytes.size();
  fileSize_ = at;
  // Swapping with an empty string releases the buffer; clear() would keep its capacity.
  std::string().swap(c.bytes);
  ++spilled_;
  --held_;
}

void CentralDirectory::Add(const CentralRecord& r, std::string_view name) {
  std::size_t need = kPackedSize + name.size();
  // A record never straddles two chunks, so Write can decode each chunk by itself.
  if (chunks_.empty() || chunks_.back().bytes.size() + need > kChunk) {
    // Spilling comes before the new chunk is added, and if it fails the chunks simply keep growing
    // in memory.
    if (spill_ && held_ >= kHeldChunks) spillOldest();
    chunks_.emplace_back();
    chunks_.back().bytes.reserve(kChunk);
    ++held_;
  }
  std::string& c = chunks_.back().bytes;
  pack(c, r.localOffset);
  pack(c, r.compressed);
  pack(c, r.size);
  pack(c, r.crc);
  pack(c, r.dosTime);
  pack(c, r.unixMtime);
  pack(c, r.mode);
  pack(c, r.method);
  pack(c, r.flags);
  // The length takes 16 bits, so name must be at most 65535 bytes for Write to find the next
  // record.
  pack(c, static_cast<std::uint16_t>(name.size()));
  c.append(name);
  ++count_;
}

// offset is where the directory's first byte lands in the archive. The view given to emit holds
// only during the call, as the buffer is then reused. An error from emit ends the work, with
// earlier pieces already delivered.
base::Error CentralDirectory::Write(
    std::uint64_t offset, const std::function<base::Error(std::string_view)>& emit) const {
  std::string out;
  std::uint64_t size = 0;
  auto send = [&]() -> base::Error {
    size += out.size();
    auto err = emit(out);
    out.clear();
    return err;
  };
  std::string readBack;
  for (const Chunk& c : chunks_) {
    std::string_view chunk = c.bytes;
    // A nonzero fileSize marks a spilled chunk; a chunk is never empty, since Add appends a record
    // right after making it.
    if (c.fileSize != 0) {
      readBack.resize(c.fileSize);
      std::size_t got = 0;
      while (got < c.fileSize) {
        ssize_t n = ::pread(fd_, readBack.data() + got, c.fileSize - got,
                            static_cast<off_t>(c.fileOffset + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early; going on would loop forever.
        if (n <= 0) return base::Error("zip: the central directory's file cannot be read");
        got += static_cast<std::size_t>(n);
      }
      chunk = readBack;
    }
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    while (p < end) {
      CentralRecord r;
      r.localOffset = unpack<std::uint64_t>(p);
      r.compressed = unpack<std::uint64_t>(p);
      r.size = unpack<std::uint64_t>(p);
      r.crc = unpack<std::uint32_t>(p);
      r.dosTime = unpack<std::uint32_t>(p);
      r.unixMtime = unpack<std::uint32_t>(p);
      r.mode = unpack<std::uint16_t>(p);
      r.method = unpack<std::uint8_t>(p);
      r.flags = unpack<std::uint8_t>(p);
      std::uint16_t nameLen = unpack<std::uint16_t>(p);
      std::string_view name(p, nameLen);
      p += nameLen;

      // The Zip64 extra holds, in this order, only the fields whose 32-bit
      // slots say 0xffffffff (APPNOTE 4.5.3).
      std::string zip64;
      // The comparison includes 0xffffffff itself, since that value in the slot means "look in the
      // extra". An entry of 5 GiB whose other two values are small gets 8 bytes here.
      if (r.size >= 0xffffffff) Put64(zip64, r.size);
      if (r.compressed >= 0xffffffff) Put64(zip64, r.compressed);
      if (r.localOffset >= 0xffffffff) Put64(zip64, r.localOffset);
      bool isZip64 = !zip64.empty() || (r.flags & CentralRecord::kZip64Local);
      bool directory = !name.empty() && name.back() == '/';

      Put32(out, 0x02014b50);
      Put16(out, kVersionMadeBy);
      Put16(out, isZip64 ? kVersionZip64 : kVersionDeflate);
      Put16(out, static_cast<std::uint16_t>(
                     ((r.flags & CentralRecord::kDescriptor) ? kFlagDescriptor : 0) |
                     ((r.flags & CentralRecord::kUtf8) ? kFlagUtf8 : 0)));
      Put16(out, r.method);
      Put32(out, r.dosTime);
      Put32(out, r.crc);
      Put32(out, Saturate32(r.compressed));
      Put32(out, Saturate32(r.size));
      Put16(out, static_cast<std::uint16_t>(name.size()));
      // The 9 is the timestamp extra below: 4 bytes of id and length, 1 of flags, 4 of time. With
      // one Zip64 value the total is 4 + 8 + 9 = 21.
      Put16(out, static_cast<std::uint16_t>((zip64.empty() ? 0 : 4 + zip64.size()) + 9));
      Put16(out, 0);  // comment
      Put16(out, 0);  // disk
      Put16(out, 0);  // internal attributes
      // The Unix mode in the high half; MS-DOS's directory bit for readers
      // that look at the low half only.
      Put32(out, (static_cast<std::uint32_t>(r.mode) << 16) | (directory ? 0x10 : 0));
      Put32(out, Saturate32(r.localOffset));
      out.append(name);
      if (!zip64.empty()) {
        Put16(out, kExtraZip64);
        Put16(out, static_cast<std::uint16_t>(zip64.size()));
        out.append(zip64);
      }
      // The central extended timestamp carries the modification time only.
      Put16(out, kExtraTimestamp);
      Put16(out, 5);
      out.push_back(1);
      Put32(out, r.unixMtime);
      if (out.size() >= kEmitPiece) {
        if (auto err = send()) return err;
      }
    }
  }

  // Both are taken before any end record joins out. With offset 1000, 65600 bytes sent and 200
  // waiting, dirSize is 65800 and endOffset 66800, which the locator gives as the Zip64 record's
  // position.
  std::uint64_t endOffset = offset + size + out.size();
  std::uint64_t dirSize = size + out.size();
  if (count_ >= 0xffff || dirSize >= 0xffffffff || offset >= 0xffffffff) {
    Put32(out, 0x06064b50);  // Zip64 end of central directory record
    // 2 + 2 + 4 + 4 bytes, then four 64-bit values: 44.
    Put64(out, 44);          // its size after this field
    Put16(out, kVersionMadeBy);
    Put16(out, kVersionZip64);
    Put32(out, 0);  // this disk
    Put32(out, 0);  // the directory's disk
    Put64(out, count_);
    Put64(out, count_);
    Put64(out, dirSize);
    Put64(out, offset);
    Put32(out, 0x07064b50);  // its locator
    Put32(out, 0);
    Put64(out, endOffset);
    Put32(out, 1);  // disks
  }
  // 65535 entries already count as too many for 16 bits, matching the test above that writes the
  // Zip64 record.
  std::uint16_t count16 = count_ >= 0xffff ? 0xffff : static_cast<std::uint16_t>(count_);
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, count16);
  Put16(out, count16);
  Put32(out, Saturate32(dirSize));
  Put32(out, Saturate32(offset));
  Put16(out, 0);  // comment
  // Sends what is left together with the end records; with no entries and a small offset that is
  // just the 22-byte end record.
  return send();
}

}  // namespace zip
