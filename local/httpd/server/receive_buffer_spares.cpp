#include "httpd/server/receive_buffer_spares.h"

#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace httpd {
namespace {

struct Spares {
  std::vector<ReceiveBuffer> heads;
  std::vector<ReceiveBuffer> bodies;
};

Spares& ThreadSpares() {
  thread_local Spares spares = [] {
    Spares s;
    s.heads.reserve(kSpareHeadBuffers);
    s.bodies.reserve(kSpareBodyBuffers);
    return s;
  }();
  return spares;
}

// Exchange swaps the storage of a and b but leaves each its own limit.
void Exchange(ReceiveBuffer& a, ReceiveBuffer& b) {
  const std::size_t aMax = a.max_size();
  const std::size_t bMax = b.max_size();
  swap(a, b);
  a.max_size(aMax);
  b.max_size(bMax);
}

}  // namespace

void ReserveForHead(ReceiveBuffer& buf, std::size_t n) {
  if (buf.capacity() >= n) return;
  auto& heads = ThreadSpares().heads;
  if (buf.size() > 0 || heads.empty() || heads.back().capacity() < n) {
    buf.reserve(n);
    return;
  }
  Exchange(buf, heads.back());
  heads.pop_back();  // with the storage buf had, which goes back to the allocator
}

void GrowForBody(ReceiveBuffer& buf) {
  if (buf.capacity() - buf.size() >= kBodyReadSize) return;
  auto& bodies = ThreadSpares().bodies;
  if (bodies.empty() || buf.size() + kBodyReadSize > bodies.back().capacity()) {
    buf.reserve(buf.size() + kBodyReadSize);
    return;
  }
  ReceiveBuffer& spare = bodies.back();
  spare.commit(boost::asio::buffer_copy(spare.prepare(buf.size()), buf.data()));
  Exchange(buf, spare);
  bodies.pop_back();  // with the storage buf had, which goes back to the allocator
}

void ShrinkIdle(ReceiveBuffer& buf) {
  const std::size_t cap = buf.capacity();
  auto& spares = ThreadSpares();
  std::vector<ReceiveBuffer>* keep = nullptr;
  if (cap >= kBodyReadSize && cap <= 2 * kBodyReadSize) {
    if (spares.bodies.size() < kSpareBodyBuffers) keep = &spares.bodies;
  } else if (cap > 0 && cap <= kSpareHeadSize) {
    if (spares.heads.size() < kSpareHeadBuffers) keep = &spares.heads;
  }
  if (buf.size() > 0 || keep == nullptr) {
    buf.shrink_to_fit();
    return;
  }
  keep->emplace_back();
  Exchange(buf, keep->back());
}

}  // namespace httpd
