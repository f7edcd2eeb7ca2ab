#include "httpd/server/stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace httpd {
namespace {

constexpr std::size_t kMaxCached = 16;

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Unmaps what is still cached when the thread exits.
struct StackCache {
  std::vector<void*> bases;
  ~StackCache() {
    for (void* b : bases) ::munmap(b, PooledStack::kSize + PageSize());
  }
};

thread_local StackCache cache;

}  // namespace

boost::context::stack_context PooledStack::allocate() {
  const std::size_t page = PageSize();
  void* base;
  if (!cache.bases.empty()) {
    base = cache.bases.back();
    cache.bases.pop_back();
  } else {
    base = ::mmap(nullptr, kSize + page, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    if (::mprotect(base, page, PROT_NONE) != 0) {
      ::munmap(base, kSize + page);
      throw std::bad_alloc();
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  // A cached stack still has the redzones of the frames its last coroutine
  // left without returning (its entry, which jumps away at the end):
  // AddressSanitizer would take them for the next coroutine's locals.
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + page, kSize);
#endif
  boost::context::stack_context sc;
  sc.size = kSize;
  sc.sp = static_cast<char*>(base) + page + kSize;
  return sc;
}

void PooledStack::deallocate(boost::context::stack_context& sc) noexcept {
  const std::size_t page = PageSize();
  void* base = static_cast<char*>(sc.sp) - sc.size - page;
  if (cache.bases.size() < kMaxCached) {
    cache.bases.push_back(base);
  } else {
    ::munmap(base, kSize + page);
  }
}

}  // namespace httpd
