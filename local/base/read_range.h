#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

struct ReadRangeResult {
  std::size_t n = 0;  // bytes placed; fewer than asked only at the end of the file
  int err = 0;        // the errno of a failed read, 0 when none
};

// ReadRange fills buf from the bytes of fd at offset with pread(2), reading
// again after a signal or a short read until buf is full or the file ends.
ReadRangeResult ReadRange(int fd, std::uint64_t offset, std::span<char> buf);

}  // namespace base
