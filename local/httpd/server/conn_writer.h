#pragma once

#include <cstdint>
#include <string>

#include "httpd/core/response_writer.h"
#include "httpd/server/chunk_framer.h"
#include "httpd/server/socket_io.h"

namespace httpd {

// Buffers that the requests of one connection reuse.
struct ResponseBuffers {
  // Room for a typical response head up front, rather than growing into it.
  ResponseBuffers() {
    head.reserve(1024);
    header.Reserve(16);
  }
  std::string head;
  std::string body;
  HeaderMap header;  // kept from request to request for its capacity
};

// ConnResponseWriter is the ResponseWriter of a request on a connection.
//
// The status line and headers are fixed at WriteHeader (or the first write)
// and go out with the first body bytes. Body bytes are buffered up to
// kBufferLimit: a body that is complete within that when the handler returns
// is sent with a Content-Length, head and body in one write; a longer one goes
// out chunked (HTTP/1.1) or delimited by closing the connection (HTTP/1.0),
// unless the handler declared a Content-Length itself. For a HEAD request the
// writer takes the body of the GET answer, counts it and drops it, so that
// the head it sends, framing fields included, is the GET answer's; once that
// head is settled it says so (BodyDropped), and layers stop making the body. The writer
// adds Date, the framing fields and Connection; it drops a Transfer-Encoding
// of the handler's and turns CR and LF in header values into blanks.
class ConnResponseWriter final : public ResponseWriter {
 public:
  static constexpr std::size_t kBufferLimit = 32 * 1024;

  ConnResponseWriter(SocketIo& io, ResponseBuffers& bufs, bool headOnly, bool http11,
                     bool keepAlive);

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int statusCode) override;
  WriteResult Write(std::string_view b) override;
  // WriteFile sends large file ranges with sendfile(2) after the buffered bytes.
  WriteResult WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  // For a HEAD, the body is dropped from the moment its framing is known
  // (declared, or the body seen or expected to outgrow the buffer).
  bool BodyDropped() const override { return facts_.headOnly && stage_ >= Stage::kFramed; }
  void ExpectBody(std::uint64_t n) override;
  // Abort makes Finish fail, so that the connection closes with the body unended.
  void Abort() override {
    if (!err_) err_ = base::Error("response aborted");
  }

  // Finish completes the response once the handler has returned. It tells
  // whether the connection may serve another request.
  bool Finish();
  // HeadSent tells whether any byte of the response is on its way.
  bool HeadSent() const { return stage_ == Stage::kSent; }

 private:
  // The stages of a response, in the order it passes them.
  enum class Stage {
    kOpen,    // the handler's header map is still the one to send
    kHeader,  // status line and the handler's fields are in the head
    kTyped,   // the content type is settled (given, or sniffed from the first bytes)
    kFramed,  // the framing is settled and the head complete
    kSent,    // the head, and the body so far, are on their way
  };
  enum class Framing { kNone, kLength, kChunked, kClose };

  // Facts are what the request and WriteHeader settle about the response;
  // the framing follows from them when the head is completed.
  struct Facts {
    bool headOnly;   // HEAD: the GET answer's head, and no body
    bool http11;     // the request's protocol
    bool keepAlive;  // the request's wish, unless the handler said "close"
    int status = 0;
    bool bodyAllowed = true;     // not for 1xx, 204 and 304
    std::int64_t declared = -1;  // the handler's Content-Length
    bool hasType = false;        // the handler set Content-Type
    bool hasEncoding = false;    // ... Content-Encoding
    bool hasDate = false;        // ... Date
    Framing framing = Framing::kNone;
  };

  void DecideType(std::string_view firstBytes);
  // Accept counts b, bytes of the body about to be sent or kept: it gives the
  // answer its type from the first bytes, and fails when b goes beyond the
  // declared length.
  base::Error Accept(std::string_view b);
  // CompleteHead settles the framing, final when the whole body is known, and
  // adds the fields that follow from it.
  void CompleteHead(bool final);
  void CountHeadBody();
  base::Error Send(std::string_view extra, std::uint64_t fileChunk, bool final, int flags);
  base::Error CopyFile(int fd, std::uint64_t offset, std::uint64_t length);

  SocketIo& io_;
  ResponseBuffers& bufs_;
  HeaderMap& header_;
  Stage stage_ = Stage::kOpen;
  Facts facts_;
  ChunkFramer chunks_;
  std::uint64_t written_ = 0;  // body bytes taken
  base::Error err_;            // a failed send: the connection cannot go on
};

}  // namespace httpd
