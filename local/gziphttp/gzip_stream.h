#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpd/core/held_memory.h"
#include "httpd/core/off_loop.h"
#include "httpd/core/response_writer.h"

namespace gziphttp {

// The sizes at which GzipStream changes its ways; tests and fuzzing shrink them.
struct GzipTuning {
  // A body up to this size is one deflate stream on the request's own thread:
  // handing it to other threads would cost more than it saves.
  std::size_t smallLimit = 1 << 20;
  // A larger one is cut into blocks of this size, compressed in parallel.
  std::size_t blockSize = 128 * 1024;
  // How many blocks of one response may be queued or compressing at once: its
  // share of the work pool, and with blockSize its memory.
  std::size_t inFlight = 8;
};

// What a single stream holds: deflate's state at the default level (256 KiB
// of window, hash chains and pending output) and the output buffer.
inline constexpr std::size_t kOneStreamHeld = 320 * 1024;

// GzipStream compresses what it is given into one gzip member (RFC 1952) at
// the default level, with no name, no comment, mtime 0 and OS code 255, and
// passes the output to `out` as it goes. The first Write sends the member
// header at once, so that the response's header goes out at the same moment
// it would without compression.
//
// A small body is one deflate stream, run on the calling thread. Once the body
// is known or seen to be larger than smallLimit, the rest is cut into blocks
// that the work pool compresses in parallel (BlockDeflater) while the request's
// task waits off its loop; their output goes to `out` in order, one piece of
// the same deflate stream each, and their CRC-32s are combined into the
// trailer's. Without an OffLoop (a request made by hand) the blocks are
// compressed on the calling thread, one after another.
//
// While `out` waits for the client, compression pauses once the blocks in
// flight are done: a response holds at most inFlight compressed blocks and
// one open block (the deflate state is the worker thread's, and a block lets
// go of its input once compressed). What it holds counts in the server's
// budget for output (HoldUnder); dropped by it, the stream fails. Once `out`
// drops the body (the answer to a HEAD), the stream takes bytes without
// compressing them.
class GzipStream {
 public:
  GzipStream(httpd::ResponseWriter& out, httpd::OffLoop* offLoop, GzipTuning tuning = {});
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // ExpectLength tells that the body, so far empty, is going to be n bytes
  // long, so that a large one goes to blocks from its first byte.
  void ExpectLength(std::uint64_t n);
  // BlocksAhead tells whether the next bytes go to blocks.
  bool BlocksAhead() const;
  // Fresh tells whether nothing has been written yet, so that a member made
  // elsewhere may stand for the whole stream.
  bool Fresh() const { return stage_ == Stage::kIdle && !err_; }
  // SendWhole sends member, a complete gzip member of the whole body (GzipWhole
  // or the cache's), only while Fresh. It closes the stream: later writes fail.
  base::Error SendWhole(std::string_view member);
  // Write returns the count of bytes taken and the first error of `out`, which
  // sticks: later calls take nothing and return it again.
  httpd::WriteResult Write(std::string_view b);
  // WriteFile is Write of `length` bytes of the open file fd from offset, read
  // straight into the blocks; only while BlocksAhead, else it fails.
  httpd::WriteResult WriteFile(int fd, std::uint64_t offset, std::uint64_t length);
  // Close writes the rest and the trailer. Later calls return the same result.
  base::Error Close();
  // HoldUnder makes what the stream holds count in held, the request's share
  // of the server's budget for output (null: none).
  void HoldUnder(httpd::HeldMemory* held) { held_ = held; }

 private:
  enum class Stage { kIdle, kOneStream, kBlocks, kClosed };
  struct Block;
  struct Pending {
    std::shared_ptr<Block> blk;
    httpd::OffLoop::JobPtr job;  // null when it was compressed on the spot
  };

  base::Error start();
  base::Error send(std::string_view b);
  // The single stream.
  base::Error oneStreamWrite(std::string_view b);
  base::Error oneStreamDeflate(int flush);
  base::Error toBlocks();
  // The blocks.
  base::Error blocksWrite(std::string_view b, std::size_t& taken);
  base::Error openBlock();
  base::Error submit(bool last);
  base::Error sendReady();
  base::Error reapOldest();
  // Held is what the stream holds now, as far as its task can tell.
  std::size_t held() const;

  httpd::ResponseWriter& out_;
  httpd::OffLoop* offLoop_;
  httpd::HeldMemory* held_ = nullptr;
  std::size_t wholeHeld_ = 0;  // the member SendWhole is sending
  const GzipTuning tuning_;
  Stage stage_ = Stage::kIdle;
  bool large_ = false;  // known to be larger than smallLimit before the first byte
  base::Error err_;
  std::uint64_t totalIn_ = 0;
  uLong crc_ = 0;

  z_stream zs_{};
  bool zsReady_ = false;
  std::unique_ptr<unsigned char[]> buf_;

  std::string window_;           // the last 32 KiB before the next block, its dictionary
  std::shared_ptr<Block> open_;  // being filled
  std::deque<Pending> inFlight_;
  std::vector<std::shared_ptr<Block>> spare_;
};

}  // namespace gziphttp
