#include "httpd/server/conn_body_reader.h"

#include <algorithm>
#include <string_view>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "httpd/server/receive_buffer_spares.h"

namespace httpd {

namespace http = boost::beast::http;

bool ConnBodyReader::LinesTooLong(std::string_view held) {
  if (held.size() > ConnBodyReader::kTrailerLimit) return true;
  while (!held.empty()) {
    const std::size_t lf = held.find('\n');
    if (std::min(lf, held.size()) > ConnBodyReader::kLineLimit) return true;
    if (lf == std::string_view::npos) return false;
    held.remove_prefix(lf + 1);
  }
  return false;
}

ReadResult ConnBodyReader::Read(std::span<char> b) {
  if (err_) return {0, err_};
  if (parser_.is_done() || b.empty()) return {};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!writer_.HeadSent()) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      iovec iov{const_cast<char*>(kContinue), sizeof kContinue - 1};
      if (auto err = io_.WriteAll(&iov, 1)) {
        err_ = err;
        return {0, err_};
      }
    }
  }
  auto& body = parser_.get().body();
  for (;;) {
    // The connection's buffer is sized for request heads. Bytes it holds are
    // parsed first, so that a small body that came with its head is copied
    // once, to the caller; a body still to come and larger than the buffer
    // is read in larger pieces. It shrinks back once the connection idles.
    if (buf_.size() == 0 &&
        (length_ < 0 || static_cast<std::uint64_t>(length_) - read_ > buf_.capacity())) {
      GrowForBody(buf_);
    }
    body.data = b.data();
    body.size = b.size();
    body.more = true;
    boost::system::error_code ec;
    io_.SetReturnWhenEmpty(true);
    http::read_some(io_, buf_, parser_, ec);
    io_.SetReturnWhenEmpty(false);
    if (ec == boost::asio::error::would_block) {
      // What the parser gave before it ran out is the caller's now.
      if (const std::size_t n = b.size() - body.size; n > 0) {
        read_ += n;
        return {n, {}};
      }
      // A body that waits for its client's next bytes holds no receive
      // buffer meanwhile: a stalled upload would otherwise keep one of up to
      // twice kBodyReadSize, counted in no budget, on top of its own.
      if (buf_.size() == 0) ShrinkIdle(buf_);
      ec = io_.WaitReadable();
      if (!ec) continue;
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
          ec == boost::asio::error::eof) {
        err_ = base::Error("unexpected EOF");
      } else {
        if (ec.category() != boost::system::system_category()) {
          refusal_ = 400;
        } else if (ec != boost::asio::error::operation_aborted) {
          // A cancelled read is a request told to give its memory back,
          // whose client still waits for the answer.
          broken_ = true;
        }
        err_ = base::Error("http: " + ec.message());
      }
      return {0, err_};
    }
    std::size_t n = b.size() - body.size;
    read_ += n;
    if (n > 0 || parser_.is_done()) return {n, {}};
  }
}

bool ConnBodyReader::Drain(std::size_t limit) {
  // A client still waiting for "100 Continue" may never send the body.
  if (expectContinue_ && !continueSent_ && !parser_.is_done()) return false;
  // Waiting for a long body the handler did not want would hold the connection.
  if (length_ >= 0 && static_cast<std::uint64_t>(length_) - read_ > limit) return false;
  char scratch[16 * 1024];
  std::size_t total = 0;
  while (!parser_.is_done()) {
    if (total > limit) return false;
    ReadResult r = Read(scratch);
    if (r.err) return false;
    total += r.n;
  }
  return true;
}

}  // namespace httpd
