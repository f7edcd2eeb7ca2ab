#pragma once

#include <cstddef>

#include <boost/context/stack_context.hpp>

namespace httpd {

// PooledStack is a Boost.Context stack allocator for connection coroutines.
// Each stack is an mmap'ed region with a PROT_NONE guard page below it, so an
// overflow faults instead of corrupting a neighbour. Freed stacks go to a small
// per-thread cache, so starting a coroutine rarely costs a system call. Pages
// are committed only when touched, so the size is a ceiling, not a cost.
class PooledStack {
 public:
  static constexpr std::size_t kSize = 1024 * 1024;

  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& sc) noexcept;
};

}  // namespace httpd
