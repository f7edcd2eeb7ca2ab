#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gziphttp {

// BlockDeflater compresses one block of a body as a piece of one raw deflate
// stream whose other pieces are compressed apart, perhaps at the same time on
// other threads: it is primed with the up to 32 KiB of body before the block
// as its dictionary, so matches reach back across the block's start as in a
// single stream, and it ends on a byte boundary (a sync flush), so the pieces
// can simply be put one after another. The last block carries the final bit.
//
// A block that deflate would not shrink goes out as stored blocks, which cost
// a copy. Before the full pass, a look at a few samples of the block tells
// data that is compressed already (media, archives), so that it does not pay
// for a full level-6 pass that would be thrown away.
class BlockDeflater {
 public:
  BlockDeflater();
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  // Deflate replaces the first `outLen` bytes of out with the compressed
  // block; out only grows, so that its room is kept from block to block.
  base::Error Deflate(std::string_view dict, std::string_view data, bool last, std::string& out,
                      std::size_t& outLen);

 private:
  z_stream full_{};  // raw deflate at level 6
  bool fullReady_ = false;
};

// LooksIncompressible judges data from a few samples spread over it (at least
// 16 KiB of it, else the answer is false): true for data compressed before,
// on which a deflate pass would be wasted.
bool LooksIncompressible(std::string_view data);

// appendStored appends data as stored deflate blocks: a copy with five bytes
// of framing per 64 KiB. It ends on a byte boundary, with the final bit when
// last is set.
void appendStored(std::string_view data, bool last, std::string& out, std::size_t& outLen);

}  // namespace gziphttp
