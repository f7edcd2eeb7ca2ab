#pragma once

#include <cstddef>

#include "httpd/server/receive_buffer.h"

namespace httpd {

// A connection gives its receive buffer back whenever it idles, and a
// keep-alive client's every request would otherwise take a new one: a small
// one for the head, and for a body still to come one of kBodyReadSize, which
// is mapped of its own (MappedAllocator), so that each request would map and
// unmap one and fault its pages in afresh. So each serving loop's thread
// keeps a few buffers of each kind, which its connections lend one another.
// A connection never leaves its loop's thread, which makes the lists
// per-thread state that needs no lock. A loop keeps at most
// kSpareBodyBuffers of twice kBodyReadSize and kSpareHeadBuffers of
// kSpareHeadSize.
inline constexpr std::size_t kBodyReadSize = 64 * 1024;  // as much as one read of the parser takes
inline constexpr std::size_t kSpareBodyBuffers = 4;
inline constexpr std::size_t kSpareHeadSize = 4096;
inline constexpr std::size_t kSpareHeadBuffers = 16;

// ReserveForHead gives buf, which holds no bytes, room for at least n, from
// the thread's spares when it has one.
void ReserveForHead(ReceiveBuffer& buf, std::size_t n);

// GrowForBody makes room for a read of kBodyReadSize in buf, keeping its
// bytes, from the thread's spares when it has one.
void GrowForBody(ReceiveBuffer& buf);

// ShrinkIdle gives back the storage of buf, which holds no bytes: to the
// thread's spares if there is room for one of its size, else to the
// allocator.
void ShrinkIdle(ReceiveBuffer& buf);

}  // namespace httpd
