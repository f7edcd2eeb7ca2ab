#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "httpd/core/request.h"

namespace httpd {

// PieceBodyReader is an in-memory request body for tests and fuzz targets. It
// hands out at most `piece` bytes a Read, as a slow connection would, and at the
// end returns `endErr` once set in place of the end of the body.
class PieceBodyReader : public BodyReader {
 public:
  explicit PieceBodyReader(std::string data, std::size_t piece = static_cast<std::size_t>(-1),
                           base::Error endErr = {})
      : data_(std::move(data)),
        piece_(std::max<std::size_t>(piece, 1)),
        endErr_(std::move(endErr)) {}

  ReadResult Read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    if (n == 0 && !buf.empty()) return {0, endErr_};
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

  // Consumed counts the bytes handed out so far.
  std::size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t piece_;
  base::Error endErr_;
  std::size_t pos_ = 0;
};

}  // namespace httpd
