#include "gziphttp/gzip_response_writer.h"

#include <algorithm>
#include <string>

#include "httpd/sniff.h"

namespace gziphttp {
namespace {

// Large enough that a big body reaches w in few writes, small enough to keep a
// request's memory bounded whatever the body's size.
constexpr std::size_t kOutputBufferSize = 64 * 1024;

// Sniffing looks at no more than this many leading bytes.
constexpr std::size_t kSniffLength = 512;

base::Error zlibError(const z_stream& zs, int code) {
  std::string text = "gzip: ";
  text += zs.msg != nullptr ? zs.msg : zError(code);
  return base::Error(std::move(text));
}

}  // namespace

gzipStream::gzipStream(httpd::ResponseWriter& out)
    : out_(out), buf_(new unsigned char[kOutputBufferSize]) {
  // windowBits 15 + 16 asks zlib for the gzip wrapper instead of zlib's own.
  int code = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) {
    err_ = zlibError(zs_, code);
    return;
  }
  member_.time = 0;
  member_.os = 255;  // unknown
  deflateSetHeader(&zs_, &member_);
  zs_.next_out = buf_.get();
  zs_.avail_out = kOutputBufferSize;
}

gzipStream::~gzipStream() { deflateEnd(&zs_); }

base::Error gzipStream::sendOutput() {
  std::size_t have = kOutputBufferSize - zs_.avail_out;
  zs_.next_out = buf_.get();
  zs_.avail_out = kOutputBufferSize;
  if (have == 0) return {};
  httpd::WriteResult r = out_.Write(std::string_view(reinterpret_cast<char*>(buf_.get()), have));
  if (r.err) return r.err;
  if (r.n != have) return base::Error("short write");
  return {};
}

// deflateInto runs deflate over the pending input, sending the buffer each time
// it fills. It returns the last zlib code, or Z_ERRNO once err_ is set.
int gzipStream::deflateInto(int flush) {
  while (true) {
    int code = deflate(&zs_, flush);
    if (code == Z_STREAM_ERROR) {
      err_ = zlibError(zs_, code);
      return Z_ERRNO;
    }
    if (zs_.avail_out == 0) {
      if ((err_ = sendOutput())) return Z_ERRNO;
      continue;
    }
    // Output space is left, so deflate has taken all the input, and with
    // Z_FINISH it must have ended the stream; anything else would spin.
    if (flush != Z_FINISH || code == Z_STREAM_END) return code;
    err_ = zlibError(zs_, code);
    return Z_ERRNO;
  }
}

httpd::WriteResult gzipStream::Write(std::string_view b) {
  if (err_) return {0, err_};
  if (closed_) return {0, base::Error("gzip: write after close")};
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
  std::size_t taken = 0;
  do {
    // avail_in is 32 bits wide; feed larger writes in slices.
    uInt slice = static_cast<uInt>(std::min<std::size_t>(b.size() - taken, 1u << 30));
    zs_.avail_in = slice;
    int code = deflateInto(Z_NO_FLUSH);
    taken += slice - zs_.avail_in;
    if (code == Z_ERRNO) return {taken, err_};
  } while (taken < b.size());
  if (!started_) {
    started_ = true;
    if ((err_ = sendOutput())) return {taken, err_};
  }
  return {taken, {}};
}

base::Error gzipStream::Close() {
  if (closed_ || err_) return err_;
  closed_ = true;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  if (deflateInto(Z_FINISH) == Z_ERRNO) return err_;
  err_ = sendOutput();
  return err_;
}

GZipResponseWriter::GZipResponseWriter(httpd::ResponseWriter& w) : w(w), gz(w) {}

httpd::HeaderMap& GZipResponseWriter::Header() { return w.Header(); }

// fixHeader runs just before w's header can go out.
void GZipResponseWriter::fixHeader() {
  headerFixed_ = true;
  w.Header().Del("Content-Length");
}

void GZipResponseWriter::WriteHeader(int statusCode) {
  if (!headerFixed_) fixHeader();
  w.WriteHeader(statusCode);
}

httpd::WriteResult GZipResponseWriter::Write(std::string_view b) {
  if (!headerFixed_) {
    fixHeader();
    httpd::HeaderMap& h = w.Header();
    if (!h.Has("Content-Type"))
      h.Set("Content-Type", httpd::DetectContentType(b.substr(0, kSniffLength)));
  }
  return gz.Write(b);
}

base::Error GZipResponseWriter::Close() {
  // Nothing was written: the stream's bytes are the first, and w's header goes out with them.
  if (!headerFixed_) fixHeader();
  return gz.Close();
}

GZipResponseWriter New(httpd::ResponseWriter& w) {
  w.Header().Add("Content-Encoding", "gzip");
  return GZipResponseWriter(w);
}

}  // namespace gziphttp
