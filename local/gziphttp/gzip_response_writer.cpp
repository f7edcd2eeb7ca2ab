#include "gziphttp/gzip_response_writer.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/errno_text.h"
#include "base/read_range.h"
#include "gziphttp/body_cache.h"
#include "gziphttp/whole_body.h"
#include "httpd/http/sniff.h"
#include "httpd/static/open_file_cache.h"

namespace gziphttp {
namespace {

// Sniffing looks at no more than this many leading bytes.
constexpr std::size_t kSniffLength = 512;

std::int64_t nowNs() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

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

// sniffFile fixes the header, the type sniffed from the range's first bytes.
base::Error GZipResponseWriter::sniffFile(int fd, std::uint64_t offset, std::uint64_t length) {
  char head[kSniffLength];
  const base::ReadRangeResult got =
      base::ReadRange(fd, offset, std::span(head, std::min<std::uint64_t>(length, sizeof head)));
  if (got.err != 0) return base::Error(base::ErrnoText(got.err));
  fixHeader();
  setType(std::string_view(head, got.n));
  return {};
}

httpd::WriteResult GZipResponseWriter::writeWhole(int fd, std::uint64_t offset,
                                                  std::uint64_t length) {
  // Only the whole of a file can be found again by its key, and only on this
  // machine's own file systems: another machine may rewrite a shared one's
  // file with times that say nothing to this one's clock, and a FUSE one may
  // keep them as they were.
  std::optional<BodyKey> key;
  struct stat st;
  struct statfs fs;
  if (offset == 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == length &&
      ::fstatfs(fd, &fs) == 0 &&
      httpd::KindOfFileSystem(fs.f_type) == httpd::FileSystemKind::kLocal)
    key = SettledKey(st, nowNs());
  std::shared_ptr<const CompressedBody> body = key ? SharedBodyCache().Find(*key) : nullptr;
  if (!headerFixed_) {
    if (body) {
      fixHeader();
      setType(body->head);
    } else if (auto err = sniffFile(fd, offset, length)) {
      return {0, err};
    }
  }
  ExpectBody(length);
  if (w_.BodyDropped()) return {length, {}};
  if (!body) {
    auto made = std::make_shared<CompressedBody>();
    // Not filled in: every byte is read in before it is used.
    auto buf = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(length));
    const base::ReadRangeResult got =
        base::ReadRange(fd, offset, std::span(buf.get(), static_cast<std::size_t>(length)));
    if (got.err != 0) return {0, base::Error(base::ErrnoText(got.err))};
    if (got.n != length) return {0, base::Error("unexpected end of file")};
    const std::string_view in(buf.get(), got.n);
    if (auto err = GzipWhole(in, made->member)) return {0, err};
    // Kept only if the file's key held all the while it was read.
    if (key && ::fstat(fd, &st) == 0 && SettledKey(st, nowNs()) == key) {
      made->head.assign(in.substr(0, kSniffLength));
      SharedBodyCache().Put(*key, made);
    }
    body = std::move(made);
  }
  if (auto err = gz_.SendWhole(body->member)) return {0, err};
  return {length, {}};
}

httpd::WriteResult GZipResponseWriter::WriteFile(int fd, std::uint64_t offset,
                                                 std::uint64_t length) {
  if (gz_.Fresh() && length <= kWholeLimit) return writeWhole(fd, offset, length);
  gz_.ExpectLength(length);
  if (!headerFixed_) {
    if (auto err = sniffFile(fd, offset, length)) return {0, err};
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
