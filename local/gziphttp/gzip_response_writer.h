#pragma once

#include <zlib.h>

#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpd/header_map.h"
#include "httpd/response_writer.h"

namespace gziphttp {

// gzipStream compresses what it is given into one gzip member (RFC 1952) at the
// default level, with no name, no comment, mtime 0 and OS code 255, and passes
// the output to `out` whenever its buffer fills. The first Write sends the
// member header at once, so that the response's header goes out at the same
// moment it would without compression.
class gzipStream {
 public:
  explicit gzipStream(httpd::ResponseWriter& out);
  ~gzipStream();
  gzipStream(const gzipStream&) = delete;
  gzipStream& operator=(const gzipStream&) = delete;

  // Write returns the count of bytes taken and the first error of `out`, which
  // sticks: later calls take nothing and return it again.
  httpd::WriteResult Write(std::string_view b);
  // Close writes the rest and the trailer. Later calls return the same result.
  base::Error Close();

 private:
  int deflateInto(int flush);
  base::Error sendOutput();

  httpd::ResponseWriter& out_;
  z_stream zs_{};
  gz_header member_{};  // zlib reads it during the first deflate call
  std::unique_ptr<unsigned char[]> buf_;
  bool started_ = false;
  bool closed_ = false;
  base::Error err_;
};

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
  // WriteFile stays the default: read, then Write, so the file is compressed.

  // Close finishes the gzip stream on w and returns the error of w, if any.
  base::Error Close();

 private:
  explicit GZipResponseWriter(httpd::ResponseWriter& w);
  friend GZipResponseWriter New(httpd::ResponseWriter& w);

  void fixHeader();

  httpd::ResponseWriter& w;
  gzipStream gz;
  bool headerFixed_ = false;
};

// New adds "gzip" to w's Content-Encoding and returns a compressing writer for
// w. It sends nothing.
GZipResponseWriter New(httpd::ResponseWriter& w);

}  // namespace gziphttp
