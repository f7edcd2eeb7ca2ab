#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace httpd {

// MappedAllocator takes large blocks straight from mmap(2) and gives them
// back with munmap(2), so a large buffer's pages leave the process the moment
// it is freed; smaller blocks come from operator new. The general allocator
// keeps freed large blocks for reuse, and a burst of large request heads
// would keep the process's resident size at its peak for good.
template <class T>
struct MappedAllocator {
  using value_type = T;
  static constexpr std::size_t kMapped = 64 * 1024;  // bytes from which a block is mapped

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMapped) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#if defined(__SANITIZE_ADDRESS__)
    // Fresh pages are addressable, whatever AddressSanitizer remembers of an
    // earlier mapping there (a coroutine stack it never saw end).
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMapped) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace httpd
