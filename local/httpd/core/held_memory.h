#pragma once

#include <cstddef>

namespace httpd {

// HeldMemory is a request's share of one of the server's memory budgets
// (memory_budget.h), for a layer that holds memory while it waits for the
// client: an upload's buffers, compressed output not yet taken. The layer
// tells it what it holds in all whenever that changes; the connection gives
// the share back when the request ends.
class HeldMemory {
 public:
  // Hold records that the layer holds bytes in all. It is false once the
  // budget has chosen this request to go (now or before): the layer is to
  // stop with an error at once; the connection closes after the request.
  virtual bool Hold(std::size_t bytes) = 0;
  // HoldIfRoom is Hold for memory the layer can do without for a while (work
  // ahead of the client): false, and nothing held, when the budget has no
  // room for it; then the layer holds on to less, and tries again later.
  virtual bool HoldIfRoom(std::size_t bytes) = 0;

 protected:
  ~HeldMemory() = default;
};

}  // namespace httpd
