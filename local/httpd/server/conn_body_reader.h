#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "httpd/core/request.h"
#include "httpd/server/conn_writer.h"
#include "httpd/server/head_arena.h"
#include "httpd/server/receive_buffer.h"
#include "httpd/server/socket_io.h"

namespace httpd {

// RequestParser is Beast's request parser, except for a field too long for
// Beast's field storage (64 KiB, past which it throws): that ends the head
// with header_limit, like any head that is too large.
//
// What it keeps of the head comes from arena, which must outlive it.
class RequestParser final
    : public boost::beast::http::request_parser<boost::beast::http::buffer_body,
                                                HeadAllocator<char>> {
 public:
  explicit RequestParser(HeadArena& arena)
      : boost::beast::http::request_parser<boost::beast::http::buffer_body, HeadAllocator<char>>(
            std::piecewise_construct, std::make_tuple(),
            std::make_tuple(HeadAllocator<char>(arena))) {}

 private:
  static constexpr std::size_t kFieldLimit = 0xFFFF - 2;

  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (nameText.size() > kFieldLimit || value.size() > kFieldLimit) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    get().insert(name, nameText, value);
  }
};

// ConnBodyReader reads a request body from the connection as the handler asks
// for it, through the parser that read the header (Content-Length or chunked
// framing). A client that sent "Expect: 100-continue" is told to go on when the
// body is first read, unless the response has started by then.
//
// A chunk-size line with its extensions, and the trailer, are held whole
// until they end, as a head is: each line may take kLineLimit bytes and the
// trailer kTrailerLimit in all, like the head's field and head limits; past
// either the request is refused with 431.
class ConnBodyReader final : public BodyReader {
 public:
  // length is the body's Content-Length, or -1 for a chunked body.
  ConnBodyReader(SocketIo& io, ReceiveBuffer& buf, RequestParser& parser,
                 const ConnResponseWriter& writer, std::int64_t length, bool expectContinue)
      : io_(io),
        buf_(buf),
        parser_(parser),
        writer_(writer),
        length_(length),
        expectContinue_(expectContinue) {}

  static constexpr std::size_t kLineLimit = 64 * 1024;
  static constexpr std::size_t kTrailerLimit = 1024 * 1024;

  ReadResult Read(std::span<char> b) override;

  // LinesTooLong tells whether bytes the parser holds back, waiting for the
  // end of a chunk-size line or of the trailer, break those limits. The
  // connection asks it before each read of a body: the parser reads on
  // until a line ends.
  static bool LinesTooLong(std::string_view held);

  // Drain reads and drops the rest of the body, at most limit bytes. It tells
  // whether the body ended cleanly, so that the connection can go on.
  bool Drain(std::size_t limit);
  // Refusal is the status that answers a body whose reading stopped at a
  // fault of its own rather than at a broken connection: 400 for a framing
  // error (such as a bad chunk size); 0 for none.
  int Refusal() const { return refusal_; }
  // Broken tells whether reading stopped because the connection failed (a
  // reset): then no one is left to read an answer.
  bool Broken() const { return broken_; }

 private:
  SocketIo& io_;
  ReceiveBuffer& buf_;
  RequestParser& parser_;
  const ConnResponseWriter& writer_;
  const std::int64_t length_;
  std::uint64_t read_ = 0;
  bool expectContinue_;
  bool continueSent_ = false;
  int refusal_ = 0;
  bool broken_ = false;
  base::Error err_;
};

}  // namespace httpd
