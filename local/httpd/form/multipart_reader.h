#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpd/core/header_map.h"
#include "httpd/core/mapped_bytes.h"
#include "httpd/core/request.h"

namespace httpd {

// A multipart body (RFC 2046, RFC 7578) is read as a stream:
//
//   preamble CRLF "--" boundary padding CRLF
//   part headers CRLF CRLF content
//   CRLF "--" boundary padding CRLF            (next part)
//   ...
//   CRLF "--" boundary "--" epilogue
//
// The CRLF in front of a delimiter belongs to the delimiter. Bare LF line ends
// are accepted wherever CRLF is expected. Memory stays bounded whatever the
// part sizes: one buffer of kMultipartChunk bytes plus the delimiter.

inline constexpr std::size_t kMultipartChunk = 64 * 1024;
inline constexpr std::size_t kMaxBoundaryLength = 70;          // RFC 2046
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;  // one part's header block
inline constexpr std::size_t kMaxPartHeaderLines = 256;

// MultipartBoundary takes the boundary parameter of a multipart/form-data (or
// multipart/mixed) Content-Type, in token or quoted form. It is an error when the
// type is another one or the boundary is missing, empty, longer than 70 bytes or
// holds a byte outside printable ASCII.
base::Error MultipartBoundary(std::string_view contentType, std::string& boundary);

class MultipartReader;

// MultipartPart is one part of the body; valid until the next NextPart call.
class MultipartPart {
 public:
  const HeaderMap& Header() const { return header_; }
  // FormName is the name parameter of a "form-data" Content-Disposition, else "".
  const std::string& FormName() const { return formName_; }
  // FileName is the filename parameter as submitted (filename* wins over
  // filename), not cleaned; "" when there is none. In a quoted filename the
  // browsers' escapes %22, %0D and %0A are decoded ('"', CR, LF), and only
  // those.
  const std::string& FileName() const { return fileName_; }
  bool HasFileName() const { return hasFileName_; }

  // Read gives the part's content: n > 0, or n == 0 at the end of the part, or
  // an error (a truncated or malformed body, or the body's own read error).
  ReadResult Read(std::span<char> buf);

 private:
  friend class MultipartReader;
  explicit MultipartPart(MultipartReader& reader) : reader_(reader) {}
  void Reset();

  MultipartReader& reader_;
  HeaderMap header_;
  std::string formName_;
  std::string fileName_;
  bool hasFileName_ = false;
};

// MultipartReader walks the parts of a body. It reads the body only on demand
// and never buffers more than one chunk.
class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // NextPart advances to the next part, skipping what is left of the current
  // one. out is nullptr with no error once the closing delimiter was seen. An
  // error is returned again by every later call.
  base::Error NextPart(MultipartPart*& out);

 private:
  friend class MultipartPart;
  enum class State { kPreamble, kAfterDelimiter, kContent, kDone };
  enum class Match { kNo, kYes, kMore };

  ReadResult readContent(char* dst, std::size_t max);
  base::Error skipPreamble();
  base::Error readDelimiterEnd(bool& closed);
  base::Error readHeaders();
  base::Error readDisposition();  // the names of part_ from its header
  base::Error fail(std::string text);
  Match dashBoundaryAt(std::size_t pos) const;
  void scanContent();
  // fill compacts the buffer and reads more of the body: false when nothing
  // came (the end of the body, or err_ is set).
  bool fill();

  BodyReader& body_;
  std::string dashBoundary_;  // "--" boundary
  MappedBytes buf_;           // an upload stalled at its start holds only what it sent
  std::size_t start_ = 0;     // unread bytes are [start_, end_)
  std::size_t end_ = 0;
  bool eof_ = false;
  base::Error err_;
  State state_ = State::kPreamble;

  // Content scan: [start_, contentEnd_) is known content; when delimFound_, a
  // delimiter spans [contentEnd_, delimEnd_).
  std::size_t contentEnd_ = 0;
  std::size_t delimEnd_ = 0;
  bool delimFound_ = false;
  bool atContentStart_ = false;  // a delimiter may open the content with no line end before it

  MultipartPart part_;
};

}  // namespace httpd
