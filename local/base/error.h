#pragma once

#include <string>
#include <utility>

namespace base {

// The outcome of an operation: an error with its text, or none. Callers test it
// at once (`if (auto err = f()) return err;`) and pass it up unchanged. An
// error of the system (a file system call) also keeps its errno, so that
// whoever answers a client can tell a missing file from a full disk without
// reading the text.
class Error {
 public:
  Error() = default;  // none
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}
  Error(std::string text, int errnum) : text_(std::move(text)), errno_(errnum), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& Text() const { return text_; }
  // Errno is the errno the error stands for, or 0 when it has none.
  int Errno() const { return errno_; }

 private:
  std::string text_;
  int errno_ = 0;
  bool set_ = false;
};

}  // namespace base
