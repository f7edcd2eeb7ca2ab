#include "httpd/server/body_buffers.h"

#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace httpd {
namespace {

std::vector<ReceiveBuffer>& Spares() {
  thread_local std::vector<ReceiveBuffer> spares = [] {
    std::vector<ReceiveBuffer> v;
    v.reserve(kSpareBodyBuffers);
    return v;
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

void GrowForBody(ReceiveBuffer& buf) {
  if (buf.capacity() - buf.size() >= kBodyReadSize) return;
  auto& spares = Spares();
  if (spares.empty() || buf.size() + kBodyReadSize > spares.back().capacity()) {
    buf.reserve(buf.size() + kBodyReadSize);
    return;
  }
  ReceiveBuffer& spare = spares.back();
  spare.commit(boost::asio::buffer_copy(spare.prepare(buf.size()), buf.data()));
  Exchange(buf, spare);
  spares.pop_back();  // with the storage buf had, which goes back to the allocator
}

void ShrinkIdle(ReceiveBuffer& buf) {
  auto& spares = Spares();
  if (buf.size() == 0 && buf.capacity() >= kBodyReadSize && buf.capacity() <= 2 * kBodyReadSize &&
      spares.size() < kSpareBodyBuffers) {
    spares.emplace_back();
    Exchange(buf, spares.back());
    return;
  }
  buf.shrink_to_fit();
}

}  // namespace httpd
