#pragma once

#include <cstddef>

#include "httpd/server/receive_buffer.h"

namespace httpd {

// A body still to come is read in pieces of up to kBodyReadSize, larger than
// the connection's buffer for heads. A buffer that size is mapped of its own
// (MappedAllocator), and a connection gives its buffer back whenever it
// idles: a keep-alive client sending a body with each request would map and
// unmap one per request, and fault its pages in afresh. So each serving
// loop's thread keeps a few such buffers that connections lend one another.
// A connection never leaves its loop's thread, which makes the lists
// per-thread state that needs no lock; a loop keeps at most
// kSpareBodyBuffers of them, of at most twice kBodyReadSize each.
inline constexpr std::size_t kBodyReadSize = 64 * 1024;  // as much as one read of the parser takes
inline constexpr std::size_t kSpareBodyBuffers = 4;

// GrowForBody makes room for a read of kBodyReadSize in buf, keeping its
// bytes, from the thread's spares when it has one.
void GrowForBody(ReceiveBuffer& buf);

// ShrinkIdle gives back the storage of buf, which holds no bytes: to the
// thread's spares if it is one grown for a body and there is room, else to
// the allocator.
void ShrinkIdle(ReceiveBuffer& buf);

}  // namespace httpd
