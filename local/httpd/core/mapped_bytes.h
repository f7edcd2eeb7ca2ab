#pragma once

#include <cstddef>
#include <utility>

#include "httpd/core/mapped_allocator.h"

namespace httpd {

// MappedBytes is a fixed buffer that is not filled in: from 64 KiB on it is
// mapped (MappedAllocator), so its pages are taken from the system only as
// they are written and go back to it the moment it is freed. For buffers a
// connection holds while it waits for its client: a stalled client then holds
// only what it sent, and the memory of a crowd of them does not stay behind
// in the allocator's free lists once they leave.
class MappedBytes {
 public:
  MappedBytes() = default;
  explicit MappedBytes(std::size_t n) : data_(MappedAllocator<char>().allocate(n)), size_(n) {}
  ~MappedBytes() {
    if (data_ != nullptr) MappedAllocator<char>().deallocate(data_, size_);
  }
  MappedBytes(MappedBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedBytes& operator=(MappedBytes&& o) noexcept {
    MappedBytes gone(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  char& operator[](std::size_t i) const { return data_[i]; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace httpd
