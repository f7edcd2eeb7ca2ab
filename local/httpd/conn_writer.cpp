/*
 * Turns what a handler writes into one HTTP/1 response on a socket. WriteHeader starts the head,
 * DecideType may add a sniffed type, and Commit picks how the body is delimited and closes the
 * head; nothing reaches the socket before Send. Body bytes gather in a buffer first, so a short
 * response goes out whole with its exact length. A failed send is kept in err_, which makes later
 * calls fail at once. Finish comes last and says whether the connection may serve another request.
 */
#include "httpd/conn_writer.h"

#include <algorithm>
#include <charconv>
#include <span>

#include "base/ascii.h"
#include "base/errno_text.h"
#include "base/read_range.h"
#include "httpd/http_date.h"
#include "httpd/sniff.h"
#include "httpd/status.h"

namespace httpd {
namespace {

const char kBodyNotAllowed[] = "http: request method or response status code does not allow body";
const char kTooLong[] = "http: wrote more than the declared Content-Length";

bool ContainsTokenFold(std::string_view value, std::string_view token) {
  // Adding to i, rather than subtracting from value.size(), keeps a value shorter than the token
  // from wrapping below zero.
  for (std::size_t i = 0; i + token.size() <= value.size(); ++i) {
    if (base::EqualFold(value.substr(i, token.size()), token)) return true;
  }
  return false;
}

bool ParseLength(std::string_view v, std::int64_t& out) {
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The digits must fill the whole value: "12a" stops early at p, "-5" fails the sign check, and a
  // number too large for 64 bits sets ec.
  return ec == std::errc() && p == v.data() + v.size() && out >= 0;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7F || c == ':') return false;
  }
  return true;
}

// AppendValue keeps a header value on its line: CR and LF become blanks and
// NUL bytes are dropped, so no value can start a header or body of its own.
void AppendValue(std::string& out, std::string_view v) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    // Each such byte ends a run that is copied whole, so CR LF between two words comes out as two
    // blanks.
    if (c == '\r' || c == '\n' || c == '\0') {
      out.append(v.data() + start, i - start);
      if (c != '\0') out.push_back(' ');
      start = i + 1;
    }
  }
  out.append(v.data() + start, v.size() - start);
}

void AppendNumber(std::string& out, std::uint64_t n) {
  char tmp[24];
  auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, n);
  out.append(tmp, p);
}

iovec Iov(const void* data, std::size_t n) { return iovec{const_cast<void*>(data), n}; }

}  // namespace

ConnResponseWriter::ConnResponseWriter(SocketIo& io, ResponseBuffers& bufs, bool isHead,
                                       bool http11, bool keepAlive)
    : io_(io),
      bufs_(bufs),
      header_(bufs.header),
      isHead_(isHead),
      http11_(http11),
      keepAlive_(keepAlive) {
  bufs_.head.clear();
  bufs_.body.clear();
  header_.Clear();
}

// The first call wins. The fields are copied into the head here, so later changes to the header
// map do not reach the client. The head is left open, without its blank line, for DecideType and
// Commit to append to.
void ConnResponseWriter::WriteHeader(int code) {
  if (wroteHeader_) return;
  if (code < 100 || code > 999) code = 500;
  wroteHeader_ = true;
  status_ = code;
  bodyAllowed_ = !(code / 100 == 1 || code == 204 || code == 304);

  std::string& h = bufs_.head;
  h.append("HTTP/1.1 ");
  AppendNumber(h, static_cast<std::uint64_t>(code));
  h.push_back(' ');
  h.append(StatusText(code));
  h.append("\r\n");
  for (const auto& [field, value] : header_.Fields()) {
    const std::string_view name = field;
    if (!ValidName(name)) continue;
    if (name == "Content-Length") {
      std::int64_t n;
      // Only the first valid length counts. 1xx and 204 responses must not carry one, while a 304
      // keeps it although it has no body.
      if (declared_ >= 0 || !ParseLength(value, n) || code / 100 == 1 || code == 204) continue;
      declared_ = n;
    } else if (name == "Transfer-Encoding") {
      continue;
    } else if (name == "Connection") {
      if (ContainsTokenFold(value, "close")) keepAlive_ = false;
      continue;
    } else if (name == "Content-Type") {
      hasType_ = true;
    } else if (name == "Content-Encoding") {
      hasEncoding_ = true;
    } else if (name == "Date") {
      hasDate_ = true;
    }
    h.append(name);
    h.append(": ");
    AppendValue(h, value);
    h.append("\r\n");
  }
}

// Must run before Commit, which ends the head. Encoded bytes are not sniffed, since they would
// show the encoding's format and not the content's.
void ConnResponseWriter::DecideType(std::string_view firstBytes) {
  typeDecided_ = true;
  if (hasType_ || hasEncoding_) return;
  bufs_.head.append("Content-Type: ");
  bufs_.head.append(DetectContentType(firstBytes));
  bufs_.head.append("\r\n");
}

// With final set, written_ already counts the whole body, so its length can be stated. Otherwise
// HTTP/1.1 gets chunks, and an older client learns the end of the body from the closing
// connection, which is why keepAlive_ is cleared before the Connection line is chosen.
void ConnResponseWriter::Commit(bool final) {
  committed_ = true;
  std::string& h = bufs_.head;
  if (!bodyAllowed_) {
    framing_ = Framing::kNone;
  } else if (declared_ >= 0) {
    framing_ = Framing::kLength;
  } else if (final) {
    framing_ = Framing::kLength;
    h.append("Content-Length: ");
    AppendNumber(h, written_);
    h.append("\r\n");
  } else if (http11_) {
    framing_ = Framing::kChunked;
    h.append("Transfer-Encoding: chunked\r\n");
  } else {
    framing_ = Framing::kClose;
    keepAlive_ = false;
  }
  if (!hasDate_) {
    h.append("Date: ");
    h.append(HttpDateNow());
    h.append("\r\n");
  }
  if (!keepAlive_) {
    h.append("Connection: close\r\n");
  } else if (!http11_) {
    h.append("Connection: keep-alive\r\n");
  }
  h.append("\r\n");
}

base::Error ConnResponseWriter::Send(std::string_view extra, std::uint64_t fileChunk, bool final,
                                     int flags) {
  // At most eight entries are filled: the head, the end of an open file chunk, four for a data
  // chunk, a file chunk's size line and the last chunk.
  iovec iov[10];
  int n = 0;
  if (!headSent_) iov[n++] = Iov(bufs_.head.data(), bufs_.head.size());
  if (isHead_) {
    // The answer to HEAD is the head of the GET answer, framing fields
    // included, and nothing of its body.
    if (n == 0) return {};
    headSent_ = true;
    base::Error err = io_.WriteAll(iov, n, flags);
    if (err) err_ = err;
    return err;
  }
  const std::string& body = bufs_.body;
  char hdr1[24];
  char hdr2[24];
  if (framing_ == Framing::kChunked) {
    if (chunkOpen_) iov[n++] = Iov("\r\n", 2);  // ends the file chunk sent before
    chunkOpen_ = fileChunk > 0;
    std::size_t data = body.size() + extra.size();
    if (data > 0) {
      auto [p, ec] = std::to_chars(hdr1, hdr1 + 20, data, 16);
      *p++ = '\r';
      *p++ = '\n';
      iov[n++] = Iov(hdr1, static_cast<std::size_t>(p - hdr1));
      iov[n++] = Iov(body.data(), body.size());
      iov[n++] = Iov(extra.data(), extra.size());
      iov[n++] = Iov("\r\n", 2);
    }
    // Only the size line goes out here. The caller sends the file's bytes next, and chunkOpen_
    // makes the following Send add the line end that closes the chunk.
    if (fileChunk > 0) {
      auto [p, ec] = std::to_chars(hdr2, hdr2 + 20, fileChunk, 16);
      *p++ = '\r';
      *p++ = '\n';
      iov[n++] = Iov(hdr2, static_cast<std::size_t>(p - hdr2));
    }
    if (final) iov[n++] = Iov("0\r\n\r\n", 5);
  } else if (framing_ != Framing::kNone) {
    iov[n++] = Iov(body.data(), body.size());
    iov[n++] = Iov(extra.data(), extra.size());
  }
  headSent_ = true;
  base::Error err = io_.WriteAll(iov, n, flags);
  bufs_.body.clear();
  if (err) err_ = err;
  return err;
}

WriteResult ConnResponseWriter::Write(std::string_view b) {
  if (err_) return {0, err_};
  if (!wroteHeader_) WriteHeader(200);
  if (!bodyAllowed_) return {0, base::Error(kBodyNotAllowed)};
  if (b.empty()) return {};
  if (!typeDecided_) DecideType(b);
  // A piece that is too long is refused whole: with 10 declared and 8 written, 3 more bytes fail,
  // yet err_ stays clear and 2 would still be taken.
  if (declared_ >= 0 && written_ + b.size() > static_cast<std::uint64_t>(declared_)) {
    return {0, base::Error(kTooLong)};
  }
  written_ += b.size();
  if (isHead_) {
    CountHeadBody();
    return {b.size(), {}};
  }
  if (bufs_.body.size() + b.size() <= kBufferLimit) {
    bufs_.body.append(b);
    return {b.size(), {}};
  }
  if (!committed_) Commit(false);
  if (auto err = Send(b, 0, false, 0)) return {0, err};
  return {b.size(), {}};
}

WriteResult ConnResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (err_) return {0, err_};
  if (!wroteHeader_) WriteHeader(200);
  if (!bodyAllowed_) return {0, base::Error(kBodyNotAllowed)};
  if (length == 0) return {};
  if (!isHead_ && bufs_.body.size() + length <= kBufferLimit) {
    return ResponseWriter::WriteFile(fd, offset, length);
  }
  if (!typeDecided_ && (hasType_ || hasEncoding_)) {
    typeDecided_ = true;
  } else if (!typeDecided_) {
    char sniff[512];
    base::ReadRangeResult got = base::ReadRange(
        fd, offset, std::span(sniff, std::min<std::uint64_t>(length, sizeof sniff)));
    if (got.err != 0) return {0, base::Error(base::ErrnoText(got.err))};
    DecideType(std::string_view(sniff, got.n));
  }
  if (declared_ >= 0 && written_ + length > static_cast<std::uint64_t>(declared_)) {
    return {0, base::Error(kTooLong)};
  }
  if (isHead_) {
    written_ += length;
    CountHeadBody();
    return {length, {}};
  }
  if (!committed_) Commit(false);
  // The head, buffered bytes and chunk size must precede the file's bytes. MSG_MORE tells the
  // kernel that more follows, so they need not leave in a packet of their own.
  if (auto err = Send({}, length, false, MSG_MORE)) return {0, err};
  bool unsupported = false;
  base::Error err = io_.SendFile(fd, offset, length, unsupported);
  // CopyFile starts again at offset, so this relies on SendFile having sent nothing when it
  // reports unsupported.
  if (!err && unsupported) err = CopyFile(fd, offset, length);
  if (err) {
    // The framing promised these bytes; the connection cannot go on.
    err_ = err;
    return {0, err};
  }
  written_ += length;
  return {length, {}};
}

void ConnResponseWriter::CountHeadBody() {
  // Where the GET answer's body would outgrow the buffer, its framing is
  // decided there; HEAD decides the same.
  if (!committed_ && written_ > kBufferLimit) Commit(false);
}

base::Error ConnResponseWriter::CopyFile(int fd, std::uint64_t offset, std::uint64_t length) {
  char buf[16 * 1024];
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof buf));
    base::ReadRangeResult got = base::ReadRange(fd, offset, std::span(buf, want));
    if (got.err != 0) return base::Error(base::ErrnoText(got.err));
    // The file is shorter than the range; without this exit length would never reach zero.
    if (got.n == 0) return base::Error("unexpected end of file");
    iovec iov = Iov(buf, got.n);
    if (auto err = io_.WriteAll(&iov, 1)) return err;
    offset += got.n;
    length -= got.n;
  }
  return {};
}

bool ConnResponseWriter::Finish() {
  if (err_) return false;
  if (!wroteHeader_) WriteHeader(200);
  // Still uncommitted means that the body never outgrew the buffer, so written_ is its final
  // length.
  if (!committed_) Commit(true);
  if (Send({}, 0, true, 0)) return false;
  // declared_ stays negative when Commit worked out the length, and the max turns that into 0, so
  // only a length the handler set can fail here, such as 10 declared and 7 written.
  if (framing_ == Framing::kLength && bodyAllowed_ && !isHead_ &&
      written_ < static_cast<std::uint64_t>(std::max<std::int64_t>(declared_, 0))) {
    return false;  // the client still waits for bytes that will not come
  }
  return keepAlive_;
}

}  // namespace httpd
