#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "gziphttp/gzip_stream.h"
#include "httpd/core/header_map.h"
#include "httpd/core/off_loop.h"
#include "httpd/core/response_writer.h"

namespace gziphttp {

// GZipResponseWriter is the response writer for a client that accepts gzip:
// the body written to it reaches w as one gzip stream. What it changes in w's
// header: New adds "Content-Encoding: gzip"; the first Write fills in a
// Content-Type detected from the uncompressed bytes when none is set, since w
// would only see compressed ones; and the uncompressed Content-Length is
// removed, since w frames the compressed body itself. It adds nothing else (no
// Vary) and does not own w. Close must run once the handler is done.
class GZipResponseWriter : public httpd::ResponseWriter {
 public:
  httpd::HeaderMap& Header() override;
  void WriteHeader(int statusCode) override;
  httpd::WriteResult Write(std::string_view b) override;
  // WriteFile compresses the file range, its type sniffed from its first
  // bytes as Write would: a large one is read straight into the blocks; one
  // of up to kWholeLimit is compressed whole (GzipWhole), or taken from the
  // cache when it is the whole of a file on a local file system, unchanged
  // since (SharedBodyCache). Then the stream ends with it, unless something
  // was written before.
  httpd::WriteResult WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  // The body is dropped when w drops it: a HEAD compresses nothing once w
  // knows its head. A body of n bytes compresses to at least n / 1032
  // (deflate's largest ratio), and so much is what w is told to expect: the
  // head of a large file is settled before its first byte is compressed.
  bool BodyDropped() const override { return w_.BodyDropped(); }
  void ExpectBody(std::uint64_t n) override { w_.ExpectBody(n / kLargestRatio); }
  void Abort() override { w_.Abort(); }

  // Close finishes the gzip stream on w and returns the error of w, if any.
  base::Error Close();
  // HoldUnder counts what the stream holds in held (GzipStream::HoldUnder).
  void HoldUnder(httpd::HeldMemory* held) { gz_.HoldUnder(held); }

 private:
  GZipResponseWriter(httpd::ResponseWriter& w, httpd::OffLoop* offLoop);
  friend GZipResponseWriter New(httpd::ResponseWriter& w, httpd::OffLoop* offLoop);

  static constexpr std::uint64_t kLargestRatio = 1032;
  // Up to this size a body is compressed on the request's thread (GzipTuning).
  static constexpr std::uint64_t kWholeLimit = 1 << 20;

  void fixHeader();
  void setType(std::string_view firstBytes);
  base::Error sniffFile(int fd, std::uint64_t offset, std::uint64_t length);
  httpd::WriteResult writeWhole(int fd, std::uint64_t offset, std::uint64_t length);

  httpd::ResponseWriter& w_;
  GzipStream gz_;
  bool headerFixed_ = false;
};

// New adds "gzip" to w's Content-Encoding and returns a compressing writer for
// w. It sends nothing. A large body is compressed on the work pool through
// offLoop, the request's (Request::offLoop); without one, on the calling thread.
GZipResponseWriter New(httpd::ResponseWriter& w, httpd::OffLoop* offLoop = nullptr);

}  // namespace gziphttp
