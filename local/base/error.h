#pragma once

#include <string>
#include <utility>

namespace base {

// The outcome of an operation: an error with its text, or none. Callers test it
// at once (`if (auto err = f()) return err;`) and pass it up unchanged.
class Error {
 public:
  Error() = default;  // none
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

}  // namespace base
