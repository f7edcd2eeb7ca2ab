#include "httpd/form/multipart_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/quote.h"

namespace httpd {
namespace {

// The longest excerpt of a bad header line or value quoted in an error.
constexpr std::size_t kExcerpt = 64;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string Excerpt(std::string_view s) { return base::Quote(s.substr(0, kExcerpt)); }

struct Param {
  std::string name;  // lower case
  std::string value;
  bool quoted = false;  // sent as a quoted string
};

// ParseParams reads `*( OWS ";" OWS name "=" value ) OWS`, the parameters of a
// Content-Type or Content-Disposition. A value is a quoted string or a run of
// bytes without blanks, ';' or '"' (clients send unquoted UTF-8 names too). In a
// quoted string a backslash escapes only '"' and '\', so the unescaped Windows
// paths that some browsers send survive. A repeated name is malformed: which of
// two names or file names counts would otherwise be a guess.
bool ParseParams(std::string_view s, std::vector<Param>& out) {
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && IsSpace(s[i])) ++i;
  };
  while (true) {
    skipSpace();
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skipSpace();
    if (i == s.size() || s[i] == ';') continue;  // a stray ";"
    std::size_t from = i;
    while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    if (i == from) return false;
    Param p{base::AsciiLowerText(s.substr(from, i - from)), {}};
    skipSpace();
    if (i == s.size() || s[i] != '=') return false;
    ++i;
    skipSpace();
    if (i < s.size() && s[i] == '"') {
      p.quoted = true;
      bool closed = false;
      for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) c = s[++i];
        p.value += c;
      }
      if (!closed) return false;
    } else {
      from = i;
      while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c == 0x7f || c == ';' || c == '"') break;
        ++i;
      }
      if (i == from) return false;
      p.value = std::string(s.substr(from, i - from));
    }
    for (const Param& q : out) {
      if (q.name == p.name) return false;
    }
    out.push_back(std::move(p));
  }
}

// DecodeFormEscapes undoes the escapes that browsers put in a quoted file
// name (the HTML standard's multipart/form-data encoding): %22 for '"', %0D
// for CR and %0A for LF, in either case. Every other "%" stays as it is: a
// browser sends a name's own "%" unescaped.
std::string DecodeFormEscapes(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      const int hi = base::HexValue(v[i + 1]);
      const int lo = base::HexValue(v[i + 2]);
      const int c = hi * 16 + lo;
      if (hi >= 0 && lo >= 0 && (c == '"' || c == '\r' || c == '\n')) {
        out += static_cast<char>(c);
        i += 2;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

enum class ExtValue { kOk, kMalformed, kUnknownCharset };

// DecodeExtValue decodes an RFC 5987 value: charset "'" [language] "'" followed
// by percent-encoded bytes. UTF-8 and US-ASCII pass as they are; ISO-8859-1 is
// turned into UTF-8. A NUL byte is malformed: it would cut a file name short.
ExtValue DecodeExtValue(std::string_view v, std::string& out) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return ExtValue::kMalformed;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return ExtValue::kMalformed;
  std::string charset = base::AsciiLowerText(v.substr(0, q1));
  std::string_view text = v.substr(q2 + 1);
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return ExtValue::kMalformed;
      int hi = base::HexValue(text[i + 1]);
      int lo = base::HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return ExtValue::kMalformed;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return ExtValue::kMalformed;
    bytes += c;
  }
  if (charset == "utf-8" || charset == "us-ascii") {
    out = std::move(bytes);
  } else if (charset == "iso-8859-1") {
    out.clear();
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
    }
  } else {
    return ExtValue::kUnknownCharset;
  }
  return ExtValue::kOk;
}

}  // namespace

base::Error MultipartBoundary(std::string_view contentType, std::string& boundary) {
  std::size_t semi = contentType.find(';');
  std::string type = base::AsciiLowerText(base::TrimBlanks(contentType.substr(0, semi)));
  if (type != "multipart/form-data" && type != "multipart/mixed") {
    return base::Error("request Content-Type isn't multipart/form-data");
  }
  std::vector<Param> params;
  if (semi != std::string_view::npos && !ParseParams(contentType.substr(semi), params)) {
    return base::Error("malformed parameters in multipart Content-Type " + Excerpt(contentType));
  }
  auto it = std::find_if(params.begin(), params.end(),
                         [](const Param& p) { return p.name == "boundary"; });
  if (it == params.end()) return base::Error("no multipart boundary param in Content-Type");
  const std::string& b = it->value;
  if (b.empty()) return base::Error("empty multipart boundary in Content-Type");
  if (b.size() > kMaxBoundaryLength) {
    return base::Error("multipart boundary in Content-Type is longer than 70 bytes");
  }
  for (unsigned char c : b) {
    if (c < 0x20 || c > 0x7e) {
      return base::Error("invalid byte in multipart boundary " + Excerpt(b));
    }
  }
  if (b.back() == ' ') return base::Error("multipart boundary ends in a space");
  boundary = b;
  return {};
}

ReadResult MultipartPart::Read(std::span<char> buf) {
  if (buf.empty()) return {0, reader_.err_};
  return reader_.readContent(buf.data(), buf.size());
}

void MultipartPart::Reset() {
  header_.Clear();
  formName_.clear();
  fileName_.clear();
  hasFileName_ = false;
}

MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : body_(body), dashBoundary_("--" + boundary), part_(*this) {
  if (boundary.empty()) {
    err_ = base::Error("multipart: empty boundary");
  } else if (boundary.size() > kMaxBoundaryLength) {
    err_ = base::Error("multipart: boundary longer than 70 bytes");
  }
  // Room for one chunk besides a held-back "\r\n--boundary--".
  buf_ = MappedBytes(kMultipartChunk + dashBoundary_.size() + 4);
}

base::Error MultipartReader::fail(std::string text) {
  err_ = base::Error(std::move(text));
  return err_;
}

bool MultipartReader::fill() {
  if (err_ || eof_) return false;
  if (start_ == end_) {
    contentEnd_ = delimEnd_ = start_ = end_ = 0;
  } else if (start_ > 0 && buf_.size() - end_ < buf_.size() / 2) {
    // Compact only when the free tail is small, so that a slow trickle of
    // bytes into a long header line does not move it again for every byte.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    contentEnd_ = contentEnd_ >= start_ ? contentEnd_ - start_ : 0;
    delimEnd_ = delimEnd_ >= start_ ? delimEnd_ - start_ : 0;
    start_ = 0;
  }
  std::size_t room = buf_.size() - end_;
  if (room == 0) {
    fail("multipart: read buffer full");  // unreachable: every held run is capped
    return false;
  }
  ReadResult r = body_.Read(std::span<char>(buf_.data() + end_, room));
  if (r.err) {
    err_ = r.err;
    return false;
  }
  if (r.n == 0) {
    eof_ = true;
    return false;
  }
  if (r.n > room) {
    fail("multipart: body reader returned more bytes than asked for");
    return false;
  }
  end_ += r.n;
  return true;
}

// dashBoundaryAt tells whether "--boundary" starts at pos and is a delimiter:
// followed by "--", padding or a line end. "--boundaryX" is content.
MultipartReader::Match MultipartReader::dashBoundaryAt(std::size_t pos) const {
  const std::size_t len = dashBoundary_.size();
  const std::size_t avail = end_ - pos;
  if (std::memcmp(buf_.data() + pos, dashBoundary_.data(), std::min(avail, len)) != 0) {
    return Match::kNo;
  }
  if (avail <= len) return eof_ ? Match::kNo : Match::kMore;
  char c = buf_[pos + len];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return Match::kYes;
  if (c != '-') return Match::kNo;
  if (avail == len + 1) return eof_ ? Match::kNo : Match::kMore;
  return buf_[pos + len + 1] == '-' ? Match::kYes : Match::kNo;
}

// scanContent extends the known content [start_, contentEnd_) as far as the
// buffer allows, stopping at a delimiter or before what may become one. A CR
// at the very end is held back: it may open the "\r\n" of a delimiter.
void MultipartReader::scanContent() {
  if (atContentStart_) {
    // An empty part may have its delimiter right after the header block.
    Match m = dashBoundaryAt(start_);
    if (m == Match::kMore) return;
    atContentStart_ = false;
    if (m == Match::kYes) {
      contentEnd_ = start_;
      delimEnd_ = start_ + dashBoundary_.size();
      delimFound_ = true;
      return;
    }
  }
  std::size_t from = start_;
  while (from < end_) {
    const void* nl = std::memchr(buf_.data() + from, '\n', end_ - from);
    if (nl == nullptr) break;
    std::size_t i = static_cast<const char*>(nl) - buf_.data();
    Match m = dashBoundaryAt(i + 1);
    if (m == Match::kNo) {
      from = i + 1;
      continue;
    }
    contentEnd_ = (i > start_ && buf_[i - 1] == '\r') ? i - 1 : i;
    if (m == Match::kYes) {
      delimFound_ = true;
      delimEnd_ = i + 1 + dashBoundary_.size();
    }
    return;
  }
  contentEnd_ = end_;
  if (!eof_ && end_ > start_ && buf_[end_ - 1] == '\r') --contentEnd_;
}

ReadResult MultipartReader::readContent(char* dst, std::size_t max) {
  while (true) {
    if (err_) return {0, err_};
    if (state_ != State::kContent) return {};
    if (start_ < contentEnd_) {
      std::size_t n = std::min(max, contentEnd_ - start_);
      if (dst != nullptr) std::memcpy(dst, buf_.data() + start_, n);
      start_ += n;
      return {n, {}};
    }
    if (delimFound_) {
      start_ = delimEnd_;
      delimFound_ = false;
      state_ = State::kAfterDelimiter;
      return {};
    }
    scanContent();
    if (start_ < contentEnd_ || delimFound_) continue;
    if (!fill()) {
      if (err_) return {0, err_};
      return {0, fail("multipart: unexpected end of body in part content")};
    }
  }
}

base::Error MultipartReader::skipPreamble() {
  bool atBodyStart = true;
  while (true) {
    bool more = false;
    if (atBodyStart) {
      Match m = dashBoundaryAt(start_);
      if (m == Match::kYes) {
        start_ += dashBoundary_.size();
        return {};
      }
      if (m == Match::kMore)
        more = true;
      else
        atBodyStart = false;
    }
    while (!more) {
      const void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_);
      if (nl == nullptr) {
        start_ = end_;
        break;
      }
      std::size_t i = static_cast<const char*>(nl) - buf_.data();
      Match m = dashBoundaryAt(i + 1);
      if (m == Match::kYes) {
        start_ = i + 1 + dashBoundary_.size();
        return {};
      }
      start_ = m == Match::kMore ? i : i + 1;
      more = m == Match::kMore;
    }
    if (!fill()) {
      if (err_) return err_;
      return fail("multipart: unexpected end of body before the first boundary");
    }
  }
}

// readDelimiterEnd reads what follows "--boundary": "--" closes the body;
// otherwise transport padding and a line end lead to the part's headers.
base::Error MultipartReader::readDelimiterEnd(bool& closed) {
  auto need = [&](std::size_t n) {
    while (end_ - start_ < n) {
      if (!fill()) return false;
    }
    return true;
  };
  auto ended = [&] {
    if (err_) return err_;
    return fail("multipart: unexpected end of body after a boundary");
  };
  const base::Error malformed("multipart: malformed boundary line: no line end after the boundary");
  closed = false;
  if (!need(1)) return ended();
  if (buf_[start_] == '-') {
    if (!need(2)) return ended();
    if (buf_[start_ + 1] != '-') return fail(malformed.Text());
    start_ += 2;
    closed = true;
    return {};
  }
  while (true) {
    if (!need(1)) return ended();
    char c = buf_[start_];
    if (IsSpace(c)) {
      ++start_;
    } else if (c == '\n') {
      ++start_;
      return {};
    } else if (c == '\r') {
      if (!need(2)) return ended();
      if (buf_[start_ + 1] != '\n') return fail(malformed.Text());
      start_ += 2;
      return {};
    } else {
      return fail(malformed.Text());
    }
  }
}

base::Error MultipartReader::readHeaders() {
  std::vector<HeaderMap::Field> fields;
  std::size_t bytes = 0;
  std::size_t lines = 0;
  while (true) {
    const void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_);
    if (nl == nullptr) {
      if (bytes + (end_ - start_) > kMaxPartHeaderBytes) {
        return fail("multipart: part header block larger than 16384 bytes");
      }
      if (!fill()) {
        if (err_) return err_;
        return fail("multipart: unexpected end of body in part headers");
      }
      continue;
    }
    std::size_t len = static_cast<const char*>(nl) - (buf_.data() + start_) + 1;
    bytes += len;
    if (bytes > kMaxPartHeaderBytes) {
      return fail("multipart: part header block larger than 16384 bytes");
    }
    std::string_view line(buf_.data() + start_, len - 1);
    start_ += len;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (++lines > kMaxPartHeaderLines) {
      return fail("multipart: part has more than 256 header lines");
    }
    auto bad = [&] { return fail("multipart: malformed part header line " + Excerpt(line)); };
    if (line.find('\0') != std::string_view::npos) return bad();
    if (IsSpace(line.front())) {
      // An obsolete folded line continues the previous field.
      if (fields.empty()) return bad();
      fields.back().second += ' ';
      fields.back().second += base::TrimBlanks(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return bad();
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
      return bad();
    }
    fields.emplace_back(std::string(name), std::string(base::TrimBlanks(line.substr(colon + 1))));
  }
  for (const HeaderMap::Field& f : fields) part_.header_.Add(f.first, f.second);
  return readDisposition();
}

base::Error MultipartReader::readDisposition() {
  if (!part_.header_.Has("Content-Disposition")) return {};
  std::string_view cd = part_.header_.Get("Content-Disposition");
  base::Error bad("multipart: malformed Content-Disposition " + Excerpt(cd));
  std::size_t semi = cd.find(';');
  std::string type = base::AsciiLowerText(base::TrimBlanks(cd.substr(0, semi)));
  if (type.empty() || !std::all_of(type.begin(), type.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
      })) {
    return fail(bad.Text());
  }
  std::vector<Param> params;
  if (semi != std::string_view::npos && !ParseParams(cd.substr(semi), params)) {
    return fail(bad.Text());
  }
  // take sets out from the parameter `key*`, else `key`; found tells whether
  // either was there. Names are unique, as ParseParams refuses repeats. A
  // quoted file name is decoded as browsers encode it.
  auto take = [&](std::string_view key, std::string& out, bool& found) {
    found = false;
    const std::string ext = std::string(key) + "*";
    for (const Param& p : params) {
      if (p.name == key && !found) {
        out = key == "filename" && p.quoted ? DecodeFormEscapes(p.value) : p.value;
        found = true;
      }
    }
    for (const Param& p : params) {
      if (p.name != ext) continue;
      std::string decoded;
      ExtValue r = DecodeExtValue(p.value, decoded);
      if (r == ExtValue::kMalformed) return false;
      if (r == ExtValue::kOk) {
        out = std::move(decoded);
        found = true;
      }
    }
    return true;
  };
  std::string name;
  bool hasName = false;
  if (!take("name", name, hasName) || !take("filename", part_.fileName_, part_.hasFileName_)) {
    return fail(bad.Text());
  }
  if (type == "form-data") part_.formName_ = std::move(name);
  return {};
}

base::Error MultipartReader::NextPart(MultipartPart*& out) {
  out = nullptr;
  if (err_) return err_;
  if (state_ == State::kDone) return {};
  while (state_ == State::kContent) {
    ReadResult r = readContent(nullptr, static_cast<std::size_t>(-1));
    if (r.err) return r.err;
  }
  if (state_ == State::kPreamble) {
    if (base::Error err = skipPreamble()) return err;
    state_ = State::kAfterDelimiter;
  }
  bool closed = false;
  if (base::Error err = readDelimiterEnd(closed)) return err;
  if (closed) {
    state_ = State::kDone;  // the epilogue is left unread
    return {};
  }
  part_.Reset();
  if (base::Error err = readHeaders()) return err;
  state_ = State::kContent;
  contentEnd_ = start_;
  delimFound_ = false;
  atContentStart_ = true;
  out = &part_;
  return {};
}

}  // namespace httpd
