#include "gziphttp/gzip_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.h"
#include "base/read_range.h"
#include "gziphttp/block_deflater.h"
#include "gziphttp/whole_body.h"

namespace gziphttp {
namespace {

// Large enough that a big body reaches w in few writes, small enough to keep a
// request's memory bounded whatever the body's size.
constexpr std::size_t kOutputBufferSize = 64 * 1024;

constexpr char kBudgetFull[] = "gzip: the server's budget for output is full";

// Deflate reaches back at most this far.
constexpr std::size_t kWindow = 32 * 1024;

base::Error zlibError(const z_stream& zs, int code) {
  std::string text = "gzip: ";
  text += zs.msg != nullptr ? zs.msg : zError(code);
  return base::Error(std::move(text));
}

void putLE32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// Block is one block on its way through the pool. The worker touches it only
// between Start and its report, the task only outside that; it stays alive for
// whichever needs it last.
struct GzipStream::Block {
  explicit Block(std::size_t size) : cap(size) {}

  std::unique_ptr<char[]> buf;  // the input; null once compressed
  std::size_t cap;
  std::size_t len = 0;
  std::string window;  // the body's 32 KiB before the block, its dictionary
  bool last = false;
  std::string out;  // the compressed block, just as long as it is
  uLong crc = 0;
  base::Error err;

  std::string_view data() const { return std::string_view(buf.get(), len); }
  void compress() {
    // Deflate's state (a quarter MiB) and the room for its worst case are
    // the thread's, not each block's: a block waiting to be sent holds only
    // its compressed bytes (in a string kept from block to block).
    thread_local BlockDeflater deflater;
    thread_local std::string scratch;
    crc = crc32_z(0, reinterpret_cast<const Bytef*>(buf.get()), len);
    std::size_t outLen = 0;
    err = deflater.Deflate(window, data(), last, scratch, outLen);
    out.assign(scratch.data(), err ? 0 : outLen);
    buf.reset();
    std::string().swap(window);
  }
};

GzipStream::GzipStream(httpd::ResponseWriter& out, httpd::OffLoop* offLoop, GzipTuning tuning)
    : out_(out), offLoop_(offLoop), tuning_(tuning), crc_(crc32_z(0, nullptr, 0)) {}

GzipStream::~GzipStream() {
  if (zsReady_) deflateEnd(&zs_);
}

void GzipStream::ExpectLength(std::uint64_t n) {
  if (totalIn_ == 0 && n > tuning_.smallLimit) large_ = true;
}

bool GzipStream::BlocksAhead() const {
  if (err_ || stage_ == Stage::kClosed) return false;
  return stage_ == Stage::kBlocks || (large_ && totalIn_ == 0);
}

std::size_t GzipStream::held() const {
  std::size_t n = wholeHeld_ + (zsReady_ ? kOneStreamHeld : 0);
  if (open_) n += open_->cap + open_->window.capacity();
  for (const Pending& p : inFlight_) {
    // A block still compressing holds its input and its window; once done,
    // only its output.
    n += p.job && !p.job->Done() ? p.blk->cap + kWindow : p.blk->out.capacity();
  }
  for (const std::shared_ptr<Block>& b : spare_) n += b->out.capacity();
  return n;
}

base::Error GzipStream::send(std::string_view b) {
  if (b.empty()) return {};
  // The send may wait for the client: what is held meanwhile is told first.
  // With the budget short of room, the blocks in flight are let finish
  // first (they give back their input), so that a response whose client
  // stops reading is counted for what it keeps, not for what it compresses.
  if (held_ != nullptr && !held_->HoldIfRoom(held())) {
    for (const Pending& p : inFlight_) {
      if (p.job && !p.job->Done()) {
        if (auto err = offLoop_->Wait(*p.job)) return err;
      }
    }
    if (!held_->Hold(held())) return base::Error(kBudgetFull);
  }
  httpd::WriteResult r = out_.Write(b);
  if (r.err) return r.err;
  if (r.n != b.size()) return base::Error("short write");
  return {};
}

base::Error GzipStream::start() {
  stage_ = Stage::kOneStream;
  return send(std::string_view(kMemberHeader, sizeof kMemberHeader));
}

base::Error GzipStream::SendWhole(std::string_view member) {
  if (!Fresh()) return base::Error("gzip: a whole member after the stream began");
  stage_ = Stage::kClosed;
  if (out_.BodyDropped()) return {};
  wholeHeld_ = member.size();
  err_ = send(member);
  wholeHeld_ = 0;
  if (held_ != nullptr) held_->Hold(0);
  return err_;
}

httpd::WriteResult GzipStream::Write(std::string_view b) {
  if (err_) return {0, err_};
  if (stage_ == Stage::kClosed) return {0, base::Error("gzip: write after close")};
  if (out_.BodyDropped()) return {b.size(), {}};
  if (stage_ == Stage::kIdle && (err_ = start())) return {0, err_};
  if (stage_ == Stage::kOneStream && totalIn_ == 0 && large_) stage_ = Stage::kBlocks;
  std::size_t taken = 0;
  if (stage_ == Stage::kOneStream) {
    std::size_t room = static_cast<std::size_t>(tuning_.smallLimit - totalIn_);
    std::string_view now = b.substr(0, room);
    if ((err_ = oneStreamWrite(now))) return {0, err_};
    taken = now.size();
    if (taken == b.size()) return {taken, {}};
    if ((err_ = toBlocks())) return {taken, err_};
  }
  err_ = blocksWrite(b.substr(taken), taken);
  return {taken, err_};
}

base::Error GzipStream::oneStreamWrite(std::string_view b) {
  if (b.empty()) return {};
  if (!zsReady_) {
    // Raw deflate: the member header and trailer are written here, so that a
    // stream that goes on in blocks can share them.
    int code = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return zlibError(zs_, code);
    zsReady_ = true;
    buf_.reset(new unsigned char[kOutputBufferSize]);
    zs_.next_out = buf_.get();
    zs_.avail_out = kOutputBufferSize;
  }
  crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(b.data()), b.size());
  totalIn_ += b.size();
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
  while (!b.empty()) {
    // avail_in is 32 bits wide; feed larger writes in slices.
    uInt slice = static_cast<uInt>(std::min<std::size_t>(b.size(), 1u << 30));
    zs_.avail_in = slice;
    if (auto err = oneStreamDeflate(Z_NO_FLUSH)) return err;
    b.remove_prefix(slice);
  }
  return {};
}

// oneStreamDeflate runs deflate over the pending input, sending the buffer
// each time it fills, and with a flush also what is left.
base::Error GzipStream::oneStreamDeflate(int flush) {
  for (;;) {
    int code = deflate(&zs_, flush);
    if (code == Z_STREAM_ERROR) return zlibError(zs_, code);
    bool full = zs_.avail_out == 0;
    if (full || flush != Z_NO_FLUSH) {
      std::size_t have = kOutputBufferSize - zs_.avail_out;
      zs_.next_out = buf_.get();
      zs_.avail_out = kOutputBufferSize;
      if (auto err = send(std::string_view(reinterpret_cast<char*>(buf_.get()), have))) return err;
    }
    // Output space was left, so deflate has taken all the input and done the
    // flush; with Z_FINISH it must have ended the stream, else it would spin.
    if (full) continue;
    if (flush == Z_FINISH && code != Z_STREAM_END) return zlibError(zs_, code);
    return {};
  }
}

// toBlocks ends the single stream on a byte boundary, where the blocks take
// over, and keeps its window as the first block's dictionary.
base::Error GzipStream::toBlocks() {
  stage_ = Stage::kBlocks;
  if (!zsReady_) return {};
  zs_.avail_in = 0;
  if (auto err = oneStreamDeflate(Z_SYNC_FLUSH)) return err;
  window_.resize(kWindow);
  uInt len = 0;
  deflateGetDictionary(&zs_, reinterpret_cast<Bytef*>(window_.data()), &len);
  window_.resize(len);
  deflateEnd(&zs_);
  zsReady_ = false;
  buf_.reset();
  return {};
}

base::Error GzipStream::blocksWrite(std::string_view b, std::size_t& taken) {
  while (!b.empty()) {
    if (out_.BodyDropped()) {
      taken += b.size();
      return {};
    }
    if (!open_) {
      if (auto err = openBlock()) return err;
    }
    std::size_t n = std::min(b.size(), open_->cap - open_->len);
    std::copy_n(b.data(), n, open_->buf.get() + open_->len);
    open_->len += n;
    totalIn_ += n;
    taken += n;
    b.remove_prefix(n);
    if (open_->len == open_->cap) {
      if (auto err = submit(false)) return err;
    }
  }
  return {};
}

httpd::WriteResult GzipStream::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (err_) return {0, err_};
  if (!BlocksAhead()) return {0, base::Error("gzip: file range is not for blocks")};
  if (stage_ == Stage::kIdle && (err_ = start())) return {0, err_};
  stage_ = Stage::kBlocks;
  // Straight into the blocks, without a buffer between.
  httpd::WriteResult total;
  while (length > 0) {
    if (out_.BodyDropped()) {
      total.n += length;
      return total;
    }
    if (!open_ && (err_ = openBlock())) break;
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, open_->cap - open_->len));
    const base::ReadRangeResult got =
        base::ReadRange(fd, offset, std::span(open_->buf.get() + open_->len, want));
    if (got.err != 0 || got.n == 0) {
      total.err = base::Error(got.err != 0 ? base::ErrnoText(got.err) : "unexpected end of file");
      return total;
    }
    open_->len += got.n;
    totalIn_ += got.n;
    total.n += got.n;
    offset += got.n;
    length -= got.n;
    if (open_->len == open_->cap && (err_ = submit(false))) break;
  }
  total.err = err_;
  return total;
}

base::Error GzipStream::openBlock() {
  // A response has only so many blocks out at once, and fewer while the
  // server's budget for output has no room for another: the oldest is sent
  // first. With none out, the block is held come what may, and the budget
  // drops whoever holds most (a response whose client does not read).
  const std::size_t cost = tuning_.blockSize + kWindow;
  while (!inFlight_.empty() && (inFlight_.size() >= std::max<std::size_t>(tuning_.inFlight, 1) ||
                                (held_ != nullptr && !held_->HoldIfRoom(held() + cost)))) {
    if (auto err = reapOldest()) return err;
  }
  if (held_ != nullptr && inFlight_.empty() && !held_->Hold(held() + cost)) {
    return base::Error(kBudgetFull);
  }
  if (spare_.empty()) {
    open_ = std::make_shared<Block>(tuning_.blockSize);
  } else {
    open_ = std::move(spare_.back());
    spare_.pop_back();
  }
  // Not filled in: every byte is read or copied in before it is used.
  open_->buf = std::make_unique_for_overwrite<char[]>(open_->cap);
  open_->len = 0;
  open_->window.swap(window_);
  return {};
}

base::Error GzipStream::submit(bool last) {
  std::shared_ptr<Block> blk = std::move(open_);
  blk->last = last;
  // The next block's dictionary, copied before the worker lets go of the input.
  if (!last) {
    std::string_view d = blk->data();
    window_.assign(d.substr(d.size() - std::min(d.size(), kWindow)));
  }
  if (offLoop_ == nullptr) {
    blk->compress();
    inFlight_.push_back({std::move(blk), nullptr});
  } else {
    httpd::OffLoop::JobPtr job = offLoop_->Start([blk] { blk->compress(); }, httpd::Lane::kCpu);
    inFlight_.push_back({std::move(blk), std::move(job)});
  }
  return sendReady();
}

// sendReady sends the blocks that are done, in order, without waiting.
base::Error GzipStream::sendReady() {
  while (!inFlight_.empty() && (!inFlight_.front().job || inFlight_.front().job->Done())) {
    if (auto err = reapOldest()) return err;
  }
  return {};
}

// reapOldest waits for the oldest block and sends it. It stays in flight
// while it is sent, so that what it holds is counted meanwhile.
base::Error GzipStream::reapOldest() {
  Pending& p = inFlight_.front();
  if (p.job) {
    if (auto err = offLoop_->Wait(*p.job)) return err;
  }
  std::shared_ptr<Block> blk = p.blk;
  if (blk->err) return blk->err;
  crc_ = crc32_combine(crc_, blk->crc, static_cast<z_off_t>(blk->len));
  base::Error err = send(blk->out);
  inFlight_.pop_front();
  // Its output string is kept for a later block, which is likely to
  // compress as well.
  if (blk.use_count() == 1) spare_.push_back(std::move(blk));
  return err;
}

base::Error GzipStream::Close() {
  if (stage_ == Stage::kClosed || err_) return err_;
  if (out_.BodyDropped()) {
    // Blocks still compressing finish on their own and are dropped.
    stage_ = Stage::kClosed;
    inFlight_.clear();
    return {};
  }
  if (stage_ == Stage::kIdle && (err_ = start())) return err_;
  if (stage_ == Stage::kOneStream) {
    if (!zsReady_) {
      // Nothing was written: an empty final block, fixed codes.
      err_ = send(std::string_view("\x03\x00", 2));
    } else {
      zs_.avail_in = 0;
      err_ = oneStreamDeflate(Z_FINISH);
    }
  } else {
    if (!open_) err_ = openBlock();
    if (!err_) err_ = submit(true);
    while (!err_ && !inFlight_.empty()) err_ = reapOldest();
  }
  stage_ = Stage::kClosed;
  if (err_) return err_;
  char trailer[8];
  putLE32(trailer, static_cast<std::uint32_t>(crc_));
  putLE32(trailer + 4, static_cast<std::uint32_t>(totalIn_));  // the size modulo 2^32
  err_ = send(std::string_view(trailer, sizeof trailer));
  if (held_ != nullptr) held_->Hold(0);
  return err_;
}

}  // namespace gziphttp
