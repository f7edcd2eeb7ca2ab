#pragma once

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace httpd {

// HeadArena holds what the parser keeps of one request head, its request
// line and each field, which would otherwise be an allocation apiece on
// every request. Pieces are cut from a block in turn; when the last one is
// given back (the parser is gone) the block is whole again. What does not
// fit, the rare head of many kilobytes, comes from operator new.
//
// It belongs to one task's scratch and serves one parser at a time.
class HeadArena {
 public:
  HeadArena() { Poison(0, sizeof block_); }
  ~HeadArena() { Unpoison(0, sizeof block_); }
  HeadArena(const HeadArena&) = delete;
  HeadArena& operator=(const HeadArena&) = delete;

  void* Allocate(std::size_t bytes, std::size_t align) {
    const std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + bytes > sizeof block_) return ::operator new(bytes);
    Unpoison(at, bytes);
    used_ = at + bytes;
    ++live_;
    return block_ + at;
  }
  void Deallocate(void* p, std::size_t bytes) {
    char* c = static_cast<char*>(p);
    if (c < block_ || c >= block_ + sizeof block_) {
      ::operator delete(p, bytes);
      return;
    }
    if (--live_ > 0) return;
    Poison(0, used_);
    used_ = 0;
  }

 private:
  // Pieces not handed out are poisoned, so that AddressSanitizer still sees
  // a field read after its parser is gone.
  void Poison([[maybe_unused]] std::size_t at, [[maybe_unused]] std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(block_ + at, n);
#endif
  }
  void Unpoison([[maybe_unused]] std::size_t at, [[maybe_unused]] std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(block_ + at, n);
#endif
  }

  static constexpr std::size_t kBlock = 4096;  // a browser's head, with room to spare
  alignas(std::max_align_t) char block_[kBlock];
  std::size_t used_ = 0;
  std::size_t live_ = 0;
};

// HeadAllocator is the parser's allocator over a HeadArena.
template <class T>
struct HeadAllocator {
  using value_type = T;

  explicit HeadAllocator(HeadArena& arena) noexcept : arena(&arena) {}
  template <class U>
  HeadAllocator(const HeadAllocator<U>& other) noexcept : arena(other.arena) {}

  T* allocate(std::size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { arena->Deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HeadAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }

  HeadArena* arena;
};

}  // namespace httpd
