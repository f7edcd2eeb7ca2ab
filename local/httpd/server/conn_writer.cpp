/*
 * Turns a handler's calls into the bytes of one response. WriteHeader formats the status line and
 * fields into the head buffer, the first body bytes settle the type, CompleteHead picks the
 * framing, and Send writes the head, the buffered body and new bytes together. The stage only
 * moves forward and guards each of these steps, so they may be reached from several methods. A
 * failed send is kept in err_ and makes later writes and Finish fail. Finish comes last, since it
 * sends whatever is still buffered.
 */
#include "httpd/server/conn_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include "base/ascii.h"
#include "base/errno_text.h"
#include "base/read_range.h"
#include "httpd/http/http_date.h"
#include "httpd/http/sniff.h"
#include "httpd/http/status.h"

namespace httpd {
namespace {

using namespace std::string_view_literals;

const char kBodyNotAllowed[] = "http: request method or response status code does not allow body";
const char kTooLong[] = "http: wrote more than the declared Content-Length";
const char kEndedEarly[] = "unexpected end of file";

// Compares at every offset, ignoring case, so "close" is found in "keep-alive, Close" without
// splitting the list.
bool ContainsTokenFold(std::string_view value, std::string_view token) {
  for (std::size_t i = 0; i + token.size() <= value.size(); ++i) {
    if (base::EqualFold(value.substr(i, token.size()), token)) return true;
  }
  return false;
}

// The whole value must be a number: "12 " leaves a byte over, "+5" does not parse, an overflow
// sets ec, and "-1" parses but fails the sign test. The caller uses out only on success.
bool ParseLength(std::string_view v, std::int64_t& out) {
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size() && out >= 0;
}

// kNameBytes marks the bytes a field name may hold on the wire: no control
// byte, blank, colon or byte outside ASCII.
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '!'; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = c != ':';
  return t;
}();

bool ValidName(std::string_view name) {
  bool valid = !name.empty();
  // The loop variable is unsigned because a plain char above 0x7F could be negative and index
  // outside the table.
  for (unsigned char c : name) valid &= kNameBytes[c];
  return valid;
}

// AppendValue keeps a header value on its line: CR and LF become blanks and
// NUL bytes are dropped, so no value can start a header or body of its own.
void AppendValue(std::string& out, std::string_view v) {
  // A value with nothing to replace is appended in one piece.
  if (std::none_of(v.begin(), v.end(),
                   [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
    out.append(v);
    return;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    // Each run of ordinary bytes is copied when a special byte ends it; "a\r\nb" becomes "a", two
    // blanks, "b". The append after the loop takes the last run.
    if (c == '\r' || c == '\n' || c == '\0') {
      out.append(v.data() + start, i - start);
      if (c != '\0') out.push_back(' ');
      start = i + 1;
    }
  }
  out.append(v.data() + start, v.size() - start);
}

void AppendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so the conversion cannot run out of room.
  char tmp[24];
  auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, n);
  out.append(tmp, p);
}

iovec Iov(const void* data, std::size_t n) { return iovec{const_cast<void*>(data), n}; }

}  // namespace

ConnResponseWriter::ConnResponseWriter(SocketIo& io, ResponseBuffers& bufs, bool headOnly,
                                       bool http11, bool keepAlive)
    : io_(io),
      bufs_(bufs),
      header_(bufs.header),
      facts_{.headOnly = headOnly, .http11 = http11, .keepAlive = keepAlive} {
  // The buffers still hold the previous request's response, and header_ refers to the map inside
  // them, so all three are emptied before the handler sees them.
  bufs_.head.clear();
  bufs_.body.clear();
  header_.Clear();
}

void ConnResponseWriter::WriteHeader(int code) {
  // The first status wins; a later call changes nothing.
  if (stage_ != Stage::kOpen) return;
  // Keeps the status on the wire at three digits.
  if (code < 100 || code > 999) code = 500;
  stage_ = Stage::kHeader;
  facts_.status = code;
  facts_.bodyAllowed = !(code / 100 == 1 || code == 204 || code == 304);

  std::string& h = bufs_.head;
  h.append("HTTP/1.1 "sv);
  AppendNumber(h, static_cast<std::uint64_t>(code));
  h.push_back(' ');
  h.append(StatusText(code));
  h.append("\r\n"sv);
  for (const auto& [field, value] : header_.Fields()) {
    const std::string_view name = field;
    if (!ValidName(name)) continue;
    if (name == "Content-Length") {
      std::int64_t n;
      // The first valid length is taken and later ones are dropped, so the head never carries two.
      // A 304 may still state one, although it has no body.
      if (facts_.declared >= 0 || !ParseLength(value, n) || code / 100 == 1 || code == 204)
        continue;
      facts_.declared = n;
    } else if (name == "Transfer-Encoding") {
      continue;
    } else if (name == "Connection") {
      // The field itself is not copied, because CompleteHead writes its own Connection line from
      // keepAlive.
      if (ContainsTokenFold(value, "close")) facts_.keepAlive = false;
      continue;
    } else if (name == "Content-Type") {
      facts_.hasType = true;
    } else if (name == "Content-Encoding") {
      facts_.hasEncoding = true;
    } else if (name == "Date") {
      facts_.hasDate = true;
    }
    h.append(name);
    h.append(": "sv);
    AppendValue(h, value);
    h.append("\r\n"sv);
  }
}

void ConnResponseWriter::DecideType(std::string_view firstBytes) {
  stage_ = Stage::kTyped;
  // With a Content-Encoding, the first bytes are those of the encoded form, and sniffing them
  // would not tell the type of the content.
  if (facts_.hasType || facts_.hasEncoding) return;
  bufs_.head.append("Content-Type: "sv);
  bufs_.head.append(DetectContentType(firstBytes));
  bufs_.head.append("\r\n"sv);
}

base::Error ConnResponseWriter::Accept(std::string_view b) {
  if (stage_ < Stage::kTyped) DecideType(b);
  // The test for a declared length comes first because -1 would turn into a huge unsigned number.
  // With 20 declared and 13 written, 8 more bytes fail and written_ stays 13.
  if (facts_.declared >= 0 && written_ + b.size() > static_cast<std::uint64_t>(facts_.declared)) {
    return base::Error(kTooLong);
  }
  written_ += b.size();
  return {};
}

void ConnResponseWriter::CompleteHead(bool final) {
  stage_ = Stage::kFramed;
  std::string& h = bufs_.head;
  if (!facts_.bodyAllowed) {
    facts_.framing = Framing::kNone;
  } else if (facts_.declared >= 0) {
    // WriteHeader has already put the declared length in the head.
    facts_.framing = Framing::kLength;
  } else if (final) {
    facts_.framing = Framing::kLength;
    h.append("Content-Length: "sv);
    AppendNumber(h, written_);
    h.append("\r\n"sv);
  } else if (facts_.http11) {
    facts_.framing = Framing::kChunked;
    h.append("Transfer-Encoding: chunked\r\n"sv);
  } else {
    // Without a length or chunks, only the end of the connection marks the end of the body.
    // keepAlive must be cleared before the Connection line is chosen below.
    facts_.framing = Framing::kClose;
    facts_.keepAlive = false;
  }
  if (!facts_.hasDate) {
    h.append("Date: "sv);
    h.append(HttpDateNow());
    h.append("\r\n"sv);
  }
  if (!facts_.keepAlive) {
    h.append("Connection: close\r\n"sv);
  } else if (!facts_.http11) {
    // HTTP/1.0 closes by default, so staying open has to be stated.
    h.append("Connection: keep-alive\r\n"sv);
  }
  h.append("\r\n"sv);
}

base::Error ConnResponseWriter::Send(std::string_view extra, std::uint64_t fileChunk, bool final,
                                     int flags) {
  iovec iov[1 + ChunkFramer::kMaxIovecs];
  int n = 0;
  // The head goes along with the first send only; later calls carry body alone.
  if (stage_ != Stage::kSent) iov[n++] = Iov(bufs_.head.data(), bufs_.head.size());
  // The answer to HEAD is the head of the GET answer, framing fields
  // included, and nothing of its body.
  if (facts_.headOnly && n == 0) return {};
  const std::string& body = bufs_.body;
  if (!facts_.headOnly && facts_.framing == Framing::kChunked) {
    n += chunks_.Frame(iov + n, body, extra, fileChunk, final);
  } else if (!facts_.headOnly && facts_.framing != Framing::kNone) {
    iov[n++] = Iov(body.data(), body.size());
    iov[n++] = Iov(extra.data(), extra.size());
  }
  // Set before the write, so that HeadSent is true even if the write fails partway.
  stage_ = Stage::kSent;
  base::Error err = io_.WriteAll(iov, n, flags);
  // The iovecs point into this buffer, so it can be emptied only after the write.
  bufs_.body.clear();
  if (err) err_ = err;
  return err;
}

WriteResult ConnResponseWriter::Write(std::string_view b) {
  if (err_) return {0, err_};
  if (stage_ == Stage::kOpen) WriteHeader(200);
  if (!facts_.bodyAllowed) return {0, base::Error(kBodyNotAllowed)};
  // An empty write fixes the status and fields but leaves the type open, to be sniffed from the
  // first real bytes.
  if (b.empty()) return {};
  if (auto err = Accept(b)) return {0, err};
  if (facts_.headOnly) {
    CountHeadBody();
    return {b.size(), {}};
  }
  // With the limit of 32768, four writes of 10000 bytes buffer the first three; the fourth would
  // make 40000, so it settles the framing and goes out uncopied behind the 30000 held.
  if (bufs_.body.size() + b.size() <= kBufferLimit) {
    bufs_.body.append(b);
    return {b.size(), {}};
  }
  if (stage_ < Stage::kFramed) CompleteHead(false);
  if (auto err = Send(b, 0, false, 0)) return {0, err};
  return {b.size(), {}};
}

WriteResult ConnResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (err_) return {0, err_};
  if (stage_ == Stage::kOpen) WriteHeader(200);
  if (!facts_.bodyAllowed) return {0, base::Error(kBodyNotAllowed)};
  if (length == 0) return {};
  if (!facts_.headOnly && bufs_.body.size() + length <= kBufferLimit) {
    // Read straight into the body buffer, to go out with the head.
    std::string& body = bufs_.body;
    const std::size_t at = body.size();
    const auto want = static_cast<std::size_t>(length);
    body.resize(at + want);
    base::ReadRangeResult got = base::ReadRange(fd, offset, std::span(body.data() + at, want));
    // Cuts the buffer back to what was really read, or to its old size on an error, so no filler
    // bytes are sent.
    body.resize(at + (got.err != 0 ? 0 : got.n));
    if (got.err != 0) return {0, base::Error(base::ErrnoText(got.err))};
    if (got.n == 0) return {0, base::Error(kEndedEarly)};
    // The bytes are already in the buffer when the length check runs, so a refusal has to take
    // them out again.
    if (auto err = Accept(std::string_view(body.data() + at, got.n))) {
      body.resize(at);
      return {0, err};
    }
    if (got.n < want) return {got.n, base::Error(kEndedEarly)};
    return {got.n, {}};
  }
  if (stage_ < Stage::kTyped && (facts_.hasType || facts_.hasEncoding)) {
    stage_ = Stage::kTyped;
  } else if (stage_ < Stage::kTyped) {
    // No body byte has been accepted at this stage, so the start of this range is the start of the
    // body. It is read here only for sniffing, since SendFile gets just the descriptor.
    char sniff[512];
    base::ReadRangeResult got = base::ReadRange(
        fd, offset, std::span(sniff, std::min<std::uint64_t>(length, sizeof sniff)));
    if (got.err != 0) return {0, base::Error(base::ErrnoText(got.err))};
    DecideType(std::string_view(sniff, got.n));
  }
  if (facts_.declared >= 0 && written_ + length > static_cast<std::uint64_t>(facts_.declared)) {
    return {0, base::Error(kTooLong)};
  }
  if (facts_.headOnly) {
    written_ += length;
    CountHeadBody();
    return {length, {}};
  }
  if (stage_ < Stage::kFramed) CompleteHead(false);
  // Sends the head, the buffered bytes and, when chunked, the framing for a chunk of this length.
  // MSG_MORE tells the kernel that more data follows, so it need not push out a partial segment.
  if (auto err = Send({}, length, false, MSG_MORE)) return {0, err};
  bool unsupported = false;
  base::Error err = io_.SendFile(fd, offset, length, unsupported);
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
  // decided there; HEAD decides the same. A declared length is the framing.
  if (stage_ < Stage::kFramed && (written_ > kBufferLimit || facts_.declared >= 0)) {
    CompleteHead(false);
  }
}

void ConnResponseWriter::ExpectBody(std::uint64_t n) {
  // Only a HEAD gains from settling early; a GET's head goes with its bytes.
  if (!facts_.headOnly || err_) return;
  if (stage_ == Stage::kOpen) WriteHeader(200);
  if (!facts_.bodyAllowed || stage_ >= Stage::kFramed) return;
  // The type is settled without bytes only when it needs no sniffing.
  if (stage_ < Stage::kTyped && !facts_.hasType && !facts_.hasEncoding) return;
  // Adds no field here, as the type or encoding is given; it only moves the stage on.
  if (stage_ < Stage::kTyped) DecideType({});
  // An expected 40000 bytes exceed the buffer, so the head is settled before any are made. n is
  // not added to written_, which counts only bytes taken.
  if (written_ + n > kBufferLimit || facts_.declared >= 0) CompleteHead(false);
}

base::Error ConnResponseWriter::CopyFile(int fd, std::uint64_t offset, std::uint64_t length) {
  char buf[16 * 1024];
  while (length > 0) {
    // Never reads past the length that the framing announced. A short read just goes round again,
    // while a read of nothing means the file ended early.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof buf));
    base::ReadRangeResult got = base::ReadRange(fd, offset, std::span(buf, want));
    if (got.err != 0) return base::Error(base::ErrnoText(got.err));
    if (got.n == 0) return base::Error(kEndedEarly);
    iovec iov = Iov(buf, got.n);
    if (auto err = io_.WriteAll(&iov, 1)) return err;
    offset += got.n;
    length -= got.n;
  }
  return {};
}

bool ConnResponseWriter::Finish() {
  if (err_) return false;
  if (stage_ == Stage::kOpen) WriteHeader(200);
  // Nothing has been sent yet and the body is complete, so written_ is its exact length, for a
  // HEAD too.
  if (stage_ < Stage::kFramed) CompleteHead(true);
  // Flushes what is buffered and, when chunked, ends the body.
  if (Send({}, 0, true, 0)) return false;
  // An undeclared length is -1 and becomes 0 here, so only a declared one can fall short: 20
  // declared and 13 written gives false.
  if (facts_.framing == Framing::kLength && !facts_.headOnly &&
      written_ < static_cast<std::uint64_t>(std::max<std::int64_t>(facts_.declared, 0))) {
    return false;  // the client still waits for bytes that will not come
  }
  return facts_.keepAlive;
}

}  // namespace httpd
