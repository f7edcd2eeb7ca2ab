#include "gziphttp/gzip_response_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "base/read_range.h"
#include "httpd/http/sniff.h"

namespace gziphttp {
namespace {

// Sniffing looks at no more than this many leading bytes.
constexpr std::size_t kSniffLength = 512;

}  // namespace

GZipResponseWriter::GZipResponseWriter(httpd::ResponseWriter& w, httpd::OffLoop* offLoop)
    : w_(w), gz_(w, offLoop) {}

httpd::HeaderMap& GZipResponseWriter::Header() { return w_.Header(); }

// fixHeader runs just before w's header can go out.
void GZipResponseWriter::fixHeader() {
  headerFixed_ = true;
  w_.Header().Del("Content-Length");
}

void GZipResponseWriter::setType(std::string_view firstBytes) {
  httpd::HeaderMap& h = w_.Header();
  if (!h.Has("Content-Type"))
    h.Set("Content-Type", httpd::DetectContentType(firstBytes.substr(0, kSniffLength)));
}

void GZipResponseWriter::WriteHeader(int statusCode) {
  if (!headerFixed_) fixHeader();
  w_.WriteHeader(statusCode);
}

httpd::WriteResult GZipResponseWriter::Write(std::string_view b) {
  if (!headerFixed_) {
    fixHeader();
    setType(b);
  }
  return gz_.Write(b);
}

httpd::WriteResult GZipResponseWriter::WriteFile(int fd, std::uint64_t offset,
                                                 std::uint64_t length) {
  gz_.ExpectLength(length);
  if (!headerFixed_) {
    // The type is sniffed from the first bytes, as Write would.
    char head[kSniffLength];
    const base::ReadRangeResult got =
        base::ReadRange(fd, offset, std::span(head, std::min<std::uint64_t>(length, sizeof head)));
    if (got.err != 0) return {0, base::Error(base::ErrnoText(got.err))};
    fixHeader();
    setType(std::string_view(head, got.n));
  }
  ExpectBody(length);
  if (w_.BodyDropped()) return {length, {}};
  if (!gz_.BlocksAhead()) return ResponseWriter::WriteFile(fd, offset, length);
  return gz_.WriteFile(fd, offset, length);
}

base::Error GZipResponseWriter::Close() {
  // Nothing was written: the stream's bytes are the first, and w's header goes out with them.
  if (!headerFixed_) fixHeader();
  return gz_.Close();
}

GZipResponseWriter New(httpd::ResponseWriter& w, httpd::OffLoop* offLoop) {
  w.Header().Add("Content-Encoding", "gzip");
  return GZipResponseWriter(w, offLoop);
}

}  // namespace gziphttp
