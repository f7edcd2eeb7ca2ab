#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace base {

struct ReadRangeResult {
  std::size_t n = 0;  // bytes placed; fewer than asked only at the end of the file
  int err = 0;        // the errno of a failed read, 0 when none
};

// ReadRange fills buf from the bytes of fd at offset with pread(2), reading
// again after a signal or a short read until buf is full or the file ends.
ReadRangeResult ReadRange(int fd, std::uint64_t offset, std::span<char> buf);

// ReadAll appends what is left of fd, read to its end, to out (reading again
// after a signal), and gives 0 or the errno of the read that failed.
int ReadAll(int fd, std::string& out);

}  // namespace base
