/*
 * Feeds hand-written, truncated, randomly damaged and generated multipart bodies through
 * MultipartReader and checks the parts and errors that come out. Parse is the common driver: it
 * wraps a body in a PieceBodyReader, alternates NextPart and Read until the end or the first
 * error, and returns copies of what it saw as an Outcome. ExpectOutcome compares that with a Case
 * from the table, and Find lets other tests borrow a table entry by its name. The replaced
 * operator new records the largest allocation while a flag is on, which the streaming test uses to
 * bound memory. MultipartBoundary is checked separately at the end.
 */
#include "httpd/form/multipart_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "httpd/testing/piece_body_reader.h"

// The largest single allocation while gTrackAlloc is on: a reader that buffers
// a whole part shows up here.
namespace {
// Atomic because the replaced operator new serves every thread of the test program. It stays false
// outside the measured stretch, so allocations of the test framework and of other tests don't
// count.
std::atomic<bool> gTrackAlloc{false};
std::atomic<std::size_t> gMaxAlloc{0};
}  // namespace

// Replaces the global operator new for the whole test program, not just this namespace. Memory
// obtained by other means than operator new isn't measured.
void* operator new(std::size_t n) {
  if (gTrackAlloc.load(std::memory_order_relaxed) && n > gMaxAlloc.load()) gMaxAlloc = n;
  // malloc(0) may return null, which would look like a failed allocation, while operator new has
  // to return a non-null pointer even for size 0. Hence at least one byte is asked for.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// GCC takes the free() of a replaced operator delete for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// Both forms end in free() because the memory came from malloc() above; the compiler may call
// either of them.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace httpd {
namespace {

// The largest size_t. Used as a piece size it is above any body length, so it sets no limit on a
// piece.
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

// Holds copies of a part's data, because the MultipartPart itself is valid only until the next
// NextPart call. The same type describes the expected parts in a Case.
struct SeenPart {
  std::string name;
  std::string file;
  bool hasFile = false;
  std::string content;
  bool complete = false;  // its Read ended without error
  // In an expected part, an empty value means that the type isn't compared.
  std::string contentType;
};

// When err is set, parts still holds what was seen before it, including a part whose Read failed,
// with the content it had delivered so far.
struct Outcome {
  std::vector<SeenPart> parts;
  std::string err;  // the first error, from NextPart or Read
};

// Parse reads every part of body, reading content readSize bytes at a time;
// with skipFirst, the first part is left unread for NextPart to skip.
Outcome Parse(const std::string& body, std::size_t piece, std::size_t readSize,
              const std::string& boundary = "xyz", bool skipFirst = false) {
  PieceBodyReader in(body, piece);
  MultipartReader reader(in, boundary);
  Outcome out;
  // readSize has to be at least 1: an empty buffer can't receive a byte, and n == 0 counts as the
  // end of the part below.
  std::vector<char> buf(readSize);
  // Each step takes at least one byte of the body, so more steps mean a loop.
  std::size_t steps = 0;
  // NextPart and Read calls share this budget. The extra 16 leaves room for the calls that only
  // report an end or an error; with an empty body it is the whole limit.
  const std::size_t maxSteps = 2 * body.size() + 16;
  while (++steps < maxSteps) {
    MultipartPart* part = nullptr;
    if (base::Error err = reader.NextPart(part)) {
      out.err = err.Text();
      return out;
    }
    // A null part without an error means the closing delimiter was reached.
    if (part == nullptr) return out;
    // Names and headers are copied before the content is read. The lookup uses lower case although
    // the bodies write "Content-Type", so it relies on header names matching without regard to
    // case.
    SeenPart seen{part->FormName(),
                  part->FileName(),
                  part->HasFileName(),
                  "",
                  false,
                  std::string(part->Header().Get("content-type"))};
    // out.parts is empty only while the first part is handled, so skipFirst affects no later part.
    // A skipped part is recorded with empty content and complete == false.
    bool read = !(skipFirst && out.parts.empty());
    while (read && ++steps < maxSteps) {
      ReadResult r = part->Read(buf);
      // Appended before the error is looked at, so bytes that arrive together with an error are
      // kept.
      seen.content.append(buf.data(), r.n);
      if (r.err) {
        // complete is still false here, which marks the part as cut off.
        out.parts.push_back(seen);
        out.err = r.err.Text();
        return out;
      }
      if (r.n == 0) {
        seen.complete = true;
        break;
      }
    }
    out.parts.push_back(seen);
  }
  // Reached only when the step budget is used up. If the inner loop uses it up, its part is stored
  // first and the outer condition then fails as well.
  ADD_FAILURE() << "no progress after " << steps << " steps";
  return out;
}

// Ends with its own CRLF but without the blank line, so a case can add another header after it, or
// "\r\n" to close the header block.
const std::string kFileCD = "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n";

// One table entry. body is a std::string rather than a C string because some bodies contain NUL
// bytes.
struct Case {
  const char* what;
  std::string body;
  std::vector<SeenPart> want;  // name, file, hasFile, content (complete is implied)
  std::string wantErr;         // a part of the error text; "" for none
};

// complete may be left false in most entries: ExpectOutcome looks at it only for the last part of
// a case that expects an error.
SeenPart P(std::string name, std::string file, bool hasFile, std::string content,
           bool complete = false, std::string contentType = "") {
  return {std::move(name),    std::move(file), hasFile,
          std::move(content), complete,        std::move(contentType)};
}

// Entries up to the folded header must parse without error; the ones after it must fail with the
// given text. Literals with a NUL carry an explicit length, and "bin" is a separate literal
// because "\xffb" would be read as one longer hex escape.
std::vector<Case> Cases() {
  // None of these may end the part. The text stops in a lone CR, and the case appends
  // "\r\n--xyz--", so the reader meets CR CR LF: the first CR is content and only the second, with
  // its LF, belongs to the delimiter.
  std::string lookalikes =
      "x--xyz\r\n"          // not at a line start
      "\r\n--xyzz\r\n"      // the boundary is a prefix of a longer word
      "\r\n--xy\r\n"        // a prefix of the boundary
      "\r\n--xyz-a\r\n"     // one dash only
      "\r\n----xyz--\r\n"   // extra dashes in front
      "\r\n--\r\n\r\n-\r";  // CRLF-- with nothing after
  // Some expectations turn on single bytes. "end\r\n\r\n\r\n--xyz" yields "end\r\n\r\n", as just
  // the last CRLF goes with the delimiter. Of the two empty file parts, the second has its
  // delimiter right after the blank line. In the escapes case, %25 and %41 stay as they are, as
  // does %22 in a name or an unquoted filename, while filename* is decoded once, so %2522 gives
  // %22. A filename* in koi8-r isn't used and the plain filename is kept.
  return {
      {"one file part",
       "--xyz\r\n" + kFileCD + "Content-Type: text/plain\r\n\r\nhello\r\nworld\r\n--xyz--\r\n",
       {P("file", "a.txt", true, "hello\r\nworld", true, "text/plain")},
       ""},
      {"field then file",
       "--xyz\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi there\r\n"
       "--xyz\r\n" +
           kFileCD + std::string("\r\n\x00\x01\xff", 5) + "bin\r\n--xyz--",
       {P("note", "", false, "hi there"),
        P("file", "a.txt", true, std::string("\x00\x01\xff", 3) + "bin")},
       ""},
      {"lookalikes inside content",
       "--xyz\r\n" + kFileCD + "\r\n" + lookalikes + "\r\n--xyz--\r\n",
       {P("file", "a.txt", true, lookalikes)},
       ""},
      {"content ending in line ends",
       "--xyz\r\n" + kFileCD + "\r\nend\r\n\r\n\r\n--xyz\r\n" + kFileCD + "\r\nend\r\r\n--xyz--",
       {P("file", "a.txt", true, "end\r\n\r\n"), P("file", "a.txt", true, "end\r")},
       ""},
      {"empty file parts, with and without the line end before the delimiter",
       "--xyz\r\n" + kFileCD + "\r\n\r\n--xyz\r\n" + kFileCD + "\r\n--xyz--",
       {P("file", "a.txt", true, ""), P("file", "a.txt", true, "")},
       ""},
      {"part without headers", "--xyz\r\n\r\nraw\r\n--xyz--", {P("", "", false, "raw")}, ""},
      {"preamble, padding and epilogue",
       "preamble --xyz\r\n--xyzz\r\n\r\n--xyz \t\r\n" + kFileCD +
           "\r\ndata\r\n--xyz--  \r\n"
           "epilogue\r\n--xyz\r\ngarbage",
       {P("file", "a.txt", true, "data")},
       ""},
      {"LF-only line ends",
       "--xyz\nContent-Disposition: form-data; name=\"f\"; filename=\"b\"\n\nline1\nline2\n"
       "--xyz\ncontent-disposition: form-data; name=g\n\n\n--xyz--\n",
       {P("f", "b", true, "line1\nline2"), P("g", "", false, "")},
       ""},
      {"only a close delimiter", "--xyz--\r\n", {}, ""},
      {"quoted, escaped and token parameters",
       "--xyz\r\ncontent-disposition: FORM-DATA;name=\"a\\\"b\" ; "
       "filename=\"C:\\dir\\x.txt\"\r\n\r\n"
       "1\r\n--xyz\r\nContent-Disposition: form-data; name=tok; filename=\"q\\\\\\\"e\"\r\n\r\n"
       "2\r\n--xyz\r\nContent-Disposition: form-data; name=\"e\"; filename=\"\"\r\n\r\n"
       "3\r\n--xyz\r\nContent-Disposition: attachment; name=\"ignored\"; "
       "filename=x\r\n\r\n4\r\n--xyz--",
       {P("a\"b", "C:\\dir\\x.txt", true, "1"), P("tok", "q\\\"e", true, "2"),
        P("e", "", true, "3"), P("", "x", true, "4")},
       ""},
      {"filename* wins over filename",
       "--xyz\r\nContent-Disposition: form-data; name=\"f\"; "
       "filename*=UTF-8''%E2%82%AC%20r%2Fx.txt;"
       " filename=\"fallback\"\r\n\r\n1\r\n"
       "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"fb\";"
       " filename*=iso-8859-1'en'%A3.txt\r\n\r\n2\r\n"
       "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"kept\";"
       " filename*=koi8-r''%C1\r\n\r\n3\r\n--xyz--",
       {P("f", "\xE2\x82\xAC r/x.txt", true, "1"), P("f", "\xC2\xA3.txt", true, "2"),
        P("f", "kept", true, "3")},
       ""},
      // Browsers escape '"', CR and LF in a quoted file name, and nothing else.
      {"browser escapes in a quoted file name",
       "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"say %22hi%22.txt\"\r\n\r\n"
       "1\r\n--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a%0Ab%0dc%0aD%0D\"\r\n"
       "\r\n2\r\n--xyz\r\nContent-Disposition: form-data; name=\"f\"; "
       "filename=\"100%25%41%2F%2 %zz%\\\"%22%\"\r\n\r\n3\r\n"
       "--xyz\r\nContent-Disposition: form-data; name=\"%22n%22\"; filename=%22\r\n\r\n4\r\n"
       "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename*=UTF-8''%2522\r\n\r\n5\r\n"
       "--xyz--",
       {P("f", "say \"hi\".txt", true, "1"), P("f", "a\nb\rc\nD\r", true, "2"),
        P("f", "100%25%41%2F%2 %zz%\"\"%", true, "3"), P("%22n%22", "%22", true, "4"),
        P("f", "%22", true, "5")},
       ""},
      {"folded header line",
       "--xyz\r\nContent-Disposition: form-data;\r\n\tname=\"f\"\r\n\r\nv\r\n--xyz--",
       {P("f", "", false, "v")},
       ""},

      {"empty body", "", {}, "unexpected end of body before the first boundary"},
      {"no delimiter",
       "just text\r\n--xy\r\n",
       {},
       "unexpected end of body before the first boundary"},
      {"no close delimiter",
       "--xyz\r\n" + kFileCD + "\r\ndata\r\n",
       {P("file", "a.txt", true, "data", false)},
       "unexpected end of body in part content"},
      {"cut after a delimiter",
       "--xyz\r\n" + kFileCD + "\r\nd\r\n--xyz \t",
       {P("file", "a.txt", true, "d", true)},
       "unexpected end of body after a boundary"},
      {"cut inside headers",
       "--xyz\r\nContent-Disposition: form-da",
       {},
       "unexpected end of body in part headers"},
      {"garbage after a delimiter",
       "--xyz  junk\r\n\r\n--xyz--",
       {},
       "no line end after the boundary"},
      {"CR without LF after a delimiter",
       "--xyz\rX\r\n\r\n--xyz--",
       {},
       "no line end after the boundary"},
      {"header line without colon",
       "--xyz\r\nContent-Disposition form-data\r\n\r\n--xyz--",
       {},
       "malformed part header line \"Content-Disposition form-data\""},
      {"space in header name",
       "--xyz\r\nBad Name: x\r\n\r\n--xyz--",
       {},
       "malformed part header line"},
      {"NUL in header",
       "--xyz\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n--xyz--",
       {},
       "malformed part header line"},
      {"unterminated quote",
       "--xyz\r\nContent-Disposition: form-data; name=\"f\r\n\r\n--xyz--",
       {},
       "malformed Content-Disposition"},
      {"duplicate filename",
       "--xyz\r\nContent-Disposition: form-data; name=f; filename=a; filename=b\r\n\r\n--xyz--",
       {},
       "malformed Content-Disposition"},
      {"NUL in filename*",
       "--xyz\r\nContent-Disposition: form-data; name=f; filename*=UTF-8''a%00b\r\n\r\n--xyz--",
       {},
       "malformed Content-Disposition"},
      {"bad percent escape",
       "--xyz\r\nContent-Disposition: form-data; name=f; filename*=UTF-8''a%4\r\n\r\n--xyz--",
       {},
       "malformed Content-Disposition"},
      {"header block over the cap",
       "--xyz\r\nX-Big: " + std::string(kMaxPartHeaderBytes, 'a') + "\r\n\r\n--xyz--",
       {},
       "part header block larger than 16384 bytes"},
      {"too many header lines",
       "--xyz\r\n" +
           [] {
             std::string h;
             // The <= makes 257 lines, one over the limit. At 8 bytes each they come to 2056
             // bytes, well under the byte cap, so the line count alone can trigger the error.
             for (std::size_t i = 0; i <= kMaxPartHeaderLines; ++i) h += "X-A: 1\r\n";
             return h;
           }() +
           "\r\n--xyz--",
       {},
       "more than 256 header lines"},
  };
}

const Case& Find(std::string_view what) {
  // Built once and kept for the rest of the program, so the returned reference stays valid.
  static const std::vector<Case> cases = Cases();
  for (const Case& c : cases) {
    // Compares the text, not the pointers, because one side is a string_view.
    if (c.what == what) return c;
  }
  // A name that no longer matches the table stops the calling test instead of letting it run on
  // some other case.
  throw std::logic_error("no case " + std::string(what));
}

// Checks the parts even when an error is expected, since parts seen before the error must still be
// right.
void ExpectOutcome(const Case& c, const Outcome& got, const std::string& where) {
  SCOPED_TRACE(std::string(c.what) + " " + where);
  if (c.wantErr.empty()) {
    EXPECT_EQ(got.err, "");
  } else {
    EXPECT_NE(got.err.find(c.wantErr), std::string::npos) << "error: " << got.err;
  }
  // ASSERT rather than EXPECT: the loop indexes got.parts by the expected count.
  ASSERT_EQ(got.parts.size(), c.want.size());
  for (std::size_t i = 0; i < c.want.size(); ++i) {
    const SeenPart& w = c.want[i];
    const SeenPart& g = got.parts[i];
    EXPECT_EQ(g.name, w.name) << "part " << i;
    EXPECT_EQ(g.file, w.file) << "part " << i;
    EXPECT_EQ(g.hasFile, w.hasFile) << "part " << i;
    EXPECT_EQ(g.content, w.content) << "part " << i;
    // A part must be complete if the case has no error or another part follows it. For the last
    // part before an error the entry decides: in "no close delimiter" the content itself is cut,
    // so false; in "cut after a delimiter" the content had already ended, so true.
    bool wantComplete = c.wantErr.empty() || i + 1 < c.want.size() || w.complete;
    EXPECT_EQ(g.complete, wantComplete) << "part " << i;
    if (!w.contentType.empty()) {
      EXPECT_EQ(g.contentType, w.contentType) << "part " << i;
    }
  }
}

// Runs each case 8 times, with 4 piece sizes and 2 read sizes. A read size of 3 spreads most
// contents over several Read calls, while 64 KiB holds any content in the table at once.
TEST(MultipartReaderTest, CasesInPiecesOfEverySize) {
  for (const Case& c : Cases()) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, kMultipartChunk, kWhole}) {
      for (std::size_t readSize : {std::size_t{3}, std::size_t{64 * 1024}}) {
        ExpectOutcome(c, Parse(c.body, piece, readSize),
                      "piece " + std::to_string(piece) + " read " + std::to_string(readSize));
      }
    }
  }
}

// Every piece size puts a piece edge somewhere inside each delimiter.
TEST(MultipartReaderTest, DelimiterAtEveryPieceEdge) {
  const Case& c = Find("lookalikes inside content");
  // The last round uses the body's full length, which is the undivided case.
  for (std::size_t piece = 1; piece <= c.body.size(); ++piece) {
    ExpectOutcome(c, Parse(c.body, piece, 5), "piece " + std::to_string(piece));
  }
}

TEST(MultipartReaderTest, UnreadPartsAreSkipped) {
  const Case& c = Find("field then file");
  for (std::size_t piece : {std::size_t{1}, kWhole}) {
    // The content "hi there" of the first part is never read, so NextPart has to find the next
    // delimiter by itself. The names of that part must be available all the same.
    Outcome got = Parse(c.body, piece, 16, "xyz", /*skipFirst=*/true);
    EXPECT_EQ(got.err, "");
    ASSERT_EQ(got.parts.size(), 2u);
    EXPECT_EQ(got.parts[0].name, "note");
    EXPECT_EQ(got.parts[1].content, c.want[1].content);
  }
}

// A body cut anywhere before the end of its close delimiter is an error, and no
// part looks complete unless it is.
TEST(MultipartReaderTest, EveryTruncationIsAnError) {
  // The second part contains "\r\n--xy\r\n", so some cuts fall inside a delimiter lookalike as
  // well as inside real delimiters.
  const std::string body =
      "pre\r\n--xyz\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nvalue\r\n"
      "--xyz\r\n" +
      kFileCD + "\r\nfile\r\n--xy\r\ndata\r\n--xyz--\r\n";
  // The undamaged result is the reference for the cuts. It is asserted first, because a wrong
  // reference would make the comparisons meaningless.
  const Outcome full = Parse(body, kWhole, 64);
  ASSERT_EQ(full.err, "");
  ASSERT_EQ(full.parts.size(), 2u);
  // 7 is the length of "--xyz--", so closeEnd lies just past the closing dashes. The longest cut
  // tried below is closeEnd - 1, which ends in "--xyz-".
  const std::size_t closeEnd = body.rfind("--xyz--") + 7;
  for (std::size_t cut = 0; cut < closeEnd; ++cut) {
    for (std::size_t piece : {std::size_t{1}, kWhole}) {
      Outcome got = Parse(body.substr(0, cut), piece, 4);
      SCOPED_TRACE("cut " + std::to_string(cut) + " piece " + std::to_string(piece));
      EXPECT_NE(got.err, "");
      // Guards the indexing of full.parts in the loop below.
      ASSERT_LE(got.parts.size(), full.parts.size());
      for (std::size_t i = 0; i < got.parts.size(); ++i) {
        // An incomplete part may hold any shorter content, so only parts that claim to be complete
        // are compared.
        if (got.parts[i].complete) {
          EXPECT_EQ(got.parts[i].content, full.parts[i].content);
        }
      }
    }
  }
  // The close delimiter needs no line end after it: a body that stops right at the second dash is
  // valid.
  EXPECT_EQ(Parse(body.substr(0, closeEnd), 1, 4).err, "");
}

TEST(MultipartReaderTest, BodyErrorPassesThroughAndSticks) {
  PieceBodyReader in("--xyz\r\n" + kFileCD + "\r\npartial", 4,
                     base::Error("read tcp: connection reset"));
  MultipartReader reader(in, "xyz");
  MultipartPart* part = nullptr;
  ASSERT_FALSE(reader.NextPart(part));
  ASSERT_NE(part, nullptr);
  char buf[64];
  std::string got;
  // Declared outside the loop because the result that ends the loop is checked afterwards.
  ReadResult r;
  while (!(r = part->Read(buf)).err && r.n > 0) got.append(buf, r.n);
  EXPECT_EQ(r.err.Text(), "read tcp: connection reset");
  // The bytes received before the failure are delivered first; the error must not swallow them.
  EXPECT_EQ(got, "partial");
  // The same error has to come back from another Read and from NextPart.
  EXPECT_EQ(part->Read(buf).err.Text(), "read tcp: connection reset");
  EXPECT_EQ(reader.NextPart(part).Text(), "read tcp: connection reset");
  // part pointed to the first part until now, so this shows that a failing NextPart clears it.
  EXPECT_EQ(part, nullptr);
}

TEST(MultipartReaderTest, EndStaysEnd) {
  PieceBodyReader in("--xyz\r\n\r\nx\r\n--xyz--epilogue");
  MultipartReader reader(in, "xyz");
  MultipartPart* part = nullptr;
  ASSERT_FALSE(reader.NextPart(part));
  ASSERT_NE(part, nullptr);
  // The content "x" is skipped unread, and the epilogue after the closing delimiter causes no
  // error.
  EXPECT_FALSE(reader.NextPart(part));
  EXPECT_EQ(part, nullptr);
  // Asking again after the end must give the same answer rather than start reading the epilogue.
  EXPECT_FALSE(reader.NextPart(part));
  EXPECT_EQ(part, nullptr);
}

// The constructor has no way to return an error, so an unusable boundary shows up at the first
// NextPart. The lengths tried are 0 and 71, one over the maximum.
TEST(MultipartReaderTest, BadBoundaryGivenToTheReader) {
  for (const std::string& b : {std::string(), std::string(71, 'b')}) {
    // The body is a proper close delimiter for b, so the error comes from the boundary and not
    // from a mismatch with the body.
    PieceBodyReader in("--" + b + "--");
    MultipartReader reader(in, b);
    MultipartPart* part = nullptr;
    EXPECT_TRUE(reader.NextPart(part)) << b.size();
  }
}

// A body whose content is generated on the fly, so that neither side holds it.
class GeneratedBody : public BodyReader {
 public:
  // The body is head, then size bytes computed by At, then tail. Only head and tail are stored.
  GeneratedBody(std::string head, std::uint64_t size, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), size_(size) {}

  // The content: noise with delimiter lookalikes in it.
  static char At(std::uint64_t i) {
    // 28 bytes of near-delimiters at the start of each block of 1000. For i = 1003, off is 3 and
    // the result is the second '-'.
    static const std::string kNoise = "\r\n--xyzX\r\n--xy\r\r\n-\n--xyz-0\r\n";
    std::uint64_t block = i / 1000;
    std::uint64_t off = i % 1000;
    if (off < kNoise.size()) return kNoise[off];
    // Depends on i alone, so the test can work out the expected hash without keeping the content.
    // The cast keeps bits 13 to 20 of the sum: i = 28 gives 74324201308, shifted 9072778, and thus
    // the byte 138.
    return static_cast<char>((i * 2654435761u + block) >> 13);
  }

  // Fills buf as far as it can, across the borders between head, content and tail. Once pos_
  // reaches total it returns n == 0 without an error, which is the end of the body.
  ReadResult Read(std::span<char> buf) override {
    std::size_t n = 0;
    const std::uint64_t total = head_.size() + size_ + tail_.size();
    while (n < buf.size() && pos_ < total) {
      if (pos_ < head_.size())
        buf[n] = head_[pos_];
      else if (pos_ < head_.size() + size_)
        buf[n] = At(pos_ - head_.size());
      else
        buf[n] = tail_[pos_ - head_.size() - size_];
      ++n;
      ++pos_;
    }
    return {n, {}};
  }

 private:
  std::string head_;
  std::string tail_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// Folds one byte into a running hash; the product wraps modulo 2^64. The order of bytes matters,
// so swapped bytes are noticed as well as lost or repeated ones. The cast stops a negative char
// from being sign-extended into the upper bits.
std::uint64_t Fnv(std::uint64_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
}

TEST(MultipartReaderTest, LargePartStreamsWithBoundedMemory) {
  // 192 chunks of 64 KiB plus 7 bytes, so the content doesn't end on a chunk border.
  constexpr std::uint64_t kSize = 12 * 1024 * 1024 + 7;
  std::uint64_t want = 14695981039346656037u;
  // Computed before tracking is switched on, from the same At that the body uses.
  for (std::uint64_t i = 0; i < kSize; ++i) want = Fnv(want, GeneratedBody::At(i));

  GeneratedBody in("--xyz\r\n" + kFileCD + "\r\n", kSize, "\r\n--xyz--\r\n");
  // Allocated before tracking starts, so that only allocations from the reader's construction
  // onwards are measured.
  std::vector<char> buf(32 * 1024);
  gMaxAlloc = 0;
  gTrackAlloc = true;
  MultipartReader reader(in, "xyz");
  MultipartPart* part = nullptr;
  base::Error err = reader.NextPart(part);
  std::uint64_t got = 14695981039346656037u;
  std::uint64_t n = 0;
  while (!err && part != nullptr) {
    ReadResult r = part->Read(buf);
    // Hashes straight from the buffer; collecting the content here would itself be a large
    // allocation and spoil the measurement.
    for (std::size_t i = 0; i < r.n; ++i) got = Fnv(got, buf[i]);
    n += r.n;
    if (r.err) err = r.err;
    if (r.n == 0) break;
  }
  MultipartPart* next = nullptr;
  // Reads past the end of the part to the closing delimiter, which must leave next null.
  if (!err) err = reader.NextPart(next);
  // Switched off before the assertions, whose messages may allocate.
  gTrackAlloc = false;
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(n, kSize);
  EXPECT_EQ(got, want);
  // The limit is 131072 bytes for any single allocation, not for their sum. Holding the 12 MiB
  // part in one block would exceed it by far.
  EXPECT_LT(gMaxAlloc.load(), 2 * kMultipartChunk);
}

// Random damage to a valid body never crashes or hangs the reader.
TEST(MultipartReaderTest, DamagedBodiesEndCleanly) {
  // The first body ends in a close delimiter, so the second is mere epilogue unless an edit breaks
  // that delimiter.
  const std::string body =
      Find("field then file").body + Find("quoted, escaped and token parameters").body;
  // A fixed seed, so the damage doesn't change from run to run and a failure can be repeated.
  std::mt19937 rng(7);
  // Mostly characters that mean something in delimiters, headers or parameters, so that insertions
  // hit the parser's decisions more often than random bytes would.
  const std::string alphabet = "-\r\n\"\\;=:xyz \t%*";
  for (int round = 0; round < 3000; ++round) {
    std::string b = body;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // at may equal b.size(). Inserting there appends, but the other two edits need an existing
      // byte and are skipped.
      std::size_t at = rng() % (b.size() + 1);
      switch (rng() % 3) {
        case 0:
          b.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          // Removes 1 to 8 bytes; erase stops at the end of the string when fewer are left.
          if (at < b.size()) b.erase(at, 1 + rng() % 8);
          break;
        default:
          if (at < b.size()) b[at] = static_cast<char>(rng());
      }
    }
    // The outcome is ignored, as a damaged body may be valid or not. What can fail here is the
    // step budget in Parse, or a crash.
    Parse(b, 1 + rng() % 9, 1 + rng() % 5);
  }
}

// Note the two empty forms: boundary="" is well-formed syntax with an empty value, while a bare
// boundary= is a syntax error, and they give different messages.
TEST(MultipartBoundaryTest, ContentTypes) {
  struct {
    const char* contentType;
    const char* boundary;  // nullptr: an error holding `err`
    const char* err;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbC123", "----WebKitFormBoundaryAbC123",
       ""},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c", ""},
      {"multipart/mixed; charset=utf-8; BOUNDARY=\"q\\\"x\"", "q\"x", ""},
      {"multipart/form-data; boundary=xyz;", "xyz", ""},
      {"", nullptr, "request Content-Type isn't multipart/form-data"},
      {"text/plain; boundary=xyz", nullptr, "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", nullptr, "no multipart boundary param in Content-Type"},
      {"multipart/form-data; charset=utf-8", nullptr,
       "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", nullptr, "empty multipart boundary"},
      {"multipart/form-data; boundary=", nullptr, "malformed parameters"},
      {"multipart/form-data; boundary=\"abc", nullptr, "malformed parameters"},
      {"multipart/form-data; boundary=a; boundary=b", nullptr, "malformed parameters"},
      {"multipart/form-data; boundary=\"a\tb\"", nullptr, "invalid byte in multipart boundary"},
      {"multipart/form-data; boundary=\"ab \"", nullptr, "ends in a space"},
  };
  for (const auto& c : cases) {
    // A marker value that shows whether a failing call leaves the output string alone.
    std::string b = "unchanged";
    base::Error err = MultipartBoundary(c.contentType, b);
    if (c.boundary != nullptr) {
      EXPECT_FALSE(err) << c.contentType << ": " << err.Text();
      EXPECT_EQ(b, c.boundary) << c.contentType;
    } else {
      EXPECT_NE(err.Text().find(c.err), std::string::npos) << c.contentType << ": " << err.Text();
      EXPECT_EQ(b, "unchanged");
    }
  }
  std::string b;
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=" + std::string(70, 'b'), b));
  // One byte over the limit that the line above still accepts.
  EXPECT_NE(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b'), b)
                .Text()
                .find("longer than 70"),
            std::string::npos);
}

}  // namespace
}  // namespace httpd
