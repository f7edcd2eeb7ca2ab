#include "gziphttp/gzip_response_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "gziphttp/gunzip_test_util.h"
#include "gziphttp/sample_bodies_test_util.h"
#include "httpd/http/response_recorder.h"
#include "httpd/testing/fake_conn_writer.h"

namespace gziphttp {
namespace {

using testutil::Gunzip;
using testutil::RandomBytes;
using testutil::TextBytes;

std::string gunzipped(const std::string& body) {
  std::string out;
  base::Error err = Gunzip(body, out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// FlakyWriter takes `okWrites` writes and refuses the rest, as a connection
// that has gone or a status without body does.
class FlakyWriter : public httpd::ResponseWriter {
 public:
  explicit FlakyWriter(int okWrites) : okWrites_(okWrites) {}
  httpd::HeaderMap& Header() override { return header_; }
  void WriteHeader(int) override {}
  httpd::WriteResult Write(std::string_view b) override {
    ++calls;
    if (okWrites_-- > 0) return {b.size(), {}};
    return {0, base::Error("broken pipe")};
  }
  int calls = 0;

 private:
  httpd::HeaderMap header_;
  int okWrites_;
};

TEST(GZipResponseWriter, BodyIsOneStreamOfTheWrittenBytes) {
  httpd::ResponseRecorder rec;
  GZipResponseWriter gw = New(rec);
  std::vector<std::string> parts = {"", "hello, ", TextBytes(200000), RandomBytes(300000), "end\n"};
  std::string want;
  for (const std::string& p : parts) {
    httpd::WriteResult r = gw.Write(p);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, p.size());
    want += p;
  }
  // Compressed output reaches w while the body is still being written.
  EXPECT_GT(rec.Body().size(), 200000u);
  EXPECT_FALSE(gw.Close());
  EXPECT_EQ(gunzipped(rec.Body()), want);
  EXPECT_FALSE(gw.Close()) << "a second Close changes nothing";
  EXPECT_TRUE(gw.Write("late").err);
}

TEST(GZipResponseWriter, MemberHeaderNamesNothing) {
  httpd::ResponseRecorder rec;
  GZipResponseWriter gw = New(rec);
  gw.Write("x");
  // The member header goes out with the first write, and the response header with it.
  EXPECT_TRUE(rec.HeaderSent());
  const std::string& b = rec.Body();
  ASSERT_GE(b.size(), 10u);
  EXPECT_EQ(std::string_view(b).substr(0, 4), std::string_view("\x1f\x8b\x08\x00", 4))
      << "magic, deflate, no FTEXT/FHCRC/FEXTRA/FNAME/FCOMMENT";
  EXPECT_EQ(std::string_view(b).substr(4, 4), std::string_view("\0\0\0\0", 4)) << "mtime 0";
  EXPECT_EQ(static_cast<unsigned char>(b[9]), 255) << "OS unknown";
  gw.Close();
  EXPECT_EQ(gunzipped(rec.Body()), "x");
}

TEST(GZipResponseWriter, EmptyBodyIsACompleteStream) {
  httpd::ResponseRecorder rec;
  GZipResponseWriter gw = New(rec);
  EXPECT_FALSE(gw.Close());
  EXPECT_EQ(rec.Status(), 200);
  EXPECT_EQ(rec.SentHeader().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzipped(rec.Body()), "");
}

TEST(GZipResponseWriter, ContentTypeComesFromUncompressedBytes) {
  struct Case {
    const char* preset;  // nullptr: none
    std::string first, second;
    const char* want;
  };
  for (const Case& c : {
           Case{nullptr, "<!DOCTYPE html><p>hi</p>", "", "text/html; charset=utf-8"},
           Case{nullptr, "plain words\n", "<html>", "text/plain; charset=utf-8"},
           Case{nullptr, RandomBytes(600), "", "application/octet-stream"},
           Case{"video/mp4", "<html>", "", "video/mp4"},
           Case{"", "<html>", "", ""},
       }) {
    SCOPED_TRACE(c.first.substr(0, 20));
    httpd::ResponseRecorder rec;
    if (c.preset != nullptr) rec.Header().Set("Content-Type", c.preset);
    GZipResponseWriter gw = New(rec);
    gw.Write(c.first);
    gw.Write(c.second);
    gw.Close();
    EXPECT_EQ(rec.SentHeader().Values("Content-Type"), std::vector<std::string_view>{c.want});
    EXPECT_EQ(gunzipped(rec.Body()), c.first + c.second);
  }
}

TEST(GZipResponseWriter, HeaderChangesAreExactlyTheEncoding) {
  enum Order { kWriteFirst, kWriteHeaderFirst, kCloseOnly };
  for (Order order : {kWriteFirst, kWriteHeaderFirst, kCloseOnly}) {
    SCOPED_TRACE(order);
    httpd::ResponseRecorder rec;
    rec.Header().Set("X-Inner", "kept");
    GZipResponseWriter gw = New(rec);
    EXPECT_EQ(&gw.Header(), &rec.Header());
    EXPECT_FALSE(rec.HeaderSent()) << "New sends nothing";
    gw.Header().Set("Content-Type", "text/plain");
    gw.Header().Set("Content-Length", "5");  // the uncompressed length
    if (order == kWriteHeaderFirst) gw.WriteHeader(404);
    if (order != kCloseOnly) gw.Write("hello");
    gw.Close();
    EXPECT_EQ(rec.Status(), order == kWriteHeaderFirst ? 404 : 200);
    const httpd::HeaderMap& h = rec.SentHeader();
    EXPECT_EQ(h.Values("Content-Encoding"), std::vector<std::string_view>{"gzip"});
    EXPECT_FALSE(h.Has("Content-Length"));
    EXPECT_FALSE(h.Has("Vary"));
    EXPECT_EQ(h.Fields().size(), 3u) << "X-Inner, Content-Encoding, Content-Type";
    EXPECT_EQ(gunzipped(rec.Body()), order == kCloseOnly ? "" : "hello");
  }
}

TEST(GZipResponseWriter, WriteFileCompressesTheRange) {
  char path[] = "/tmp/gziphttp_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::string content = TextBytes(300000);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  httpd::ResponseRecorder rec;
  GZipResponseWriter gw = New(rec);
  httpd::WriteResult r = gw.WriteFile(fd, 1000, 200000);
  close(fd);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 200000u);
  gw.Close();
  EXPECT_EQ(gunzipped(rec.Body()), content.substr(1000, 200000));
}

// Either side of the largest body compressed whole, as whole files and as a
// range within one; noise and text.
TEST(GZipResponseWriter, WriteFileDecodesAtEverySize) {
  const std::size_t whole = 1 << 20;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{512}, std::size_t{65537},
                        whole - 1, whole, whole + 1}) {
    for (bool noise : {false, true}) {
      const std::string content = noise ? RandomBytes(n + 10, 7) : TextBytes(n + 10);
      char path[] = "/tmp/gziphttp_test_XXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      unlink(path);
      ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{10}}) {
        // From 0 the range is the file less its last 10 bytes; then the file's end.
        httpd::ResponseRecorder rec;
        GZipResponseWriter gw = New(rec);
        httpd::WriteResult r = gw.WriteFile(fd, offset, n);
        EXPECT_FALSE(r.err) << n;
        EXPECT_EQ(r.n, n);
        EXPECT_FALSE(gw.Close());
        EXPECT_EQ(gunzipped(rec.Body()), content.substr(offset, n))
            << n << (noise ? " noise" : " text") << " from " << offset;
      }
      close(fd);
    }
  }
}

TEST(GZipResponseWriter, FailureOfWSurfacesAndSticks) {
  {
    FlakyWriter w(0);  // refuses even the member header
    GZipResponseWriter gw = New(w);
    httpd::WriteResult r = gw.Write("abc");
    EXPECT_EQ(r.err.Text(), "broken pipe");
    r = gw.Write("def");
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Text(), "broken pipe");
    EXPECT_EQ(gw.Close().Text(), "broken pipe");
    EXPECT_EQ(w.calls, 1) << "nothing more is sent after a failure";
  }
  {
    FlakyWriter w(1);  // fails once the output buffer first fills
    GZipResponseWriter gw = New(w);
    EXPECT_FALSE(gw.Write("abc").err);
    httpd::WriteResult r = gw.Write(RandomBytes(1 << 20));
    EXPECT_EQ(r.err.Text(), "broken pipe");
    EXPECT_LT(r.n, 1u << 20);
  }
  {
    FlakyWriter w(0);  // a status without body: only Close writes
    GZipResponseWriter gw = New(w);
    gw.WriteHeader(304);
    EXPECT_EQ(gw.Close().Text(), "broken pipe");
  }
}

namespace headonly {

// Counting passes everything on to a connection's writer and counts the
// body bytes handed on.
class Counting final : public httpd::ResponseWriter {
 public:
  explicit Counting(httpd::ResponseWriter& w) : w_(w) {}
  httpd::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int code) override { w_.WriteHeader(code); }
  httpd::WriteResult Write(std::string_view b) override {
    handedOn += b.size();
    return w_.Write(b);
  }
  bool BodyDropped() const override { return w_.BodyDropped(); }
  void ExpectBody(std::uint64_t n) override { w_.ExpectBody(n); }
  std::uint64_t handedOn = 0;

 private:
  httpd::ResponseWriter& w_;
};

struct Answer {
  std::string head;  // up to the blank line, the Date field's value masked
  std::string rest;
  std::uint64_t handedOn = 0;
};

// serve answers a request for the whole of file fd, compressed, as a
// connection does, and gives what went on the wire.
Answer serve(int fd, std::uint64_t size, bool headOnly) {
  httpd::testutil::FakeConnWriter conn(headOnly);
  Counting counting(conn.Writer());
  {
    GZipResponseWriter gw = New(counting);
    EXPECT_FALSE(gw.WriteFile(fd, 0, size).err);
    EXPECT_FALSE(gw.Close());
  }
  EXPECT_TRUE(conn.Finish());
  Answer a;
  const std::string& wire = conn.Sent();
  const std::size_t end = wire.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  a.head = std::regex_replace(wire.substr(0, end + 4), std::regex("Date: [^\r]*"), "Date: X");
  a.rest = wire.substr(end + 4);
  a.handedOn = counting.handedOn;
  return a;
}

// A HEAD gets the head of the GET answer, framing included, and costs no
// more of the body than it takes to know that head: nothing at all for a
// body whose compressed length must outgrow the writer's buffer.
TEST(GZipResponseWriter, HeadStopsTheBodyOnceItsHeadIsKnown) {
  struct Case {
    const char* what;
    std::string content;       // empty: sparse zeros of sparseSize
    std::uint64_t sparseSize;  // past 32 KiB times deflate's largest ratio
    bool whole;                // the HEAD must compress it all to know its length
  };
  const std::vector<Case> cases = {
      {"a small text, sent with a length", TextBytes(20000), 0, true},
      {"a large text, chunked", TextBytes(3000000), 0, false},
      {"40 MiB of zeros, chunked", "", std::uint64_t{40} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char name[] = "/tmp/gzip_head_test_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    std::uint64_t size = c.content.size();
    if (c.content.empty()) {
      size = c.sparseSize;
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    } else {
      ASSERT_EQ(::write(fd, c.content.data(), size), static_cast<ssize_t>(size));
    }
    const Answer get = serve(fd, size, false);
    const Answer head = serve(fd, size, true);
    ::close(fd);
    EXPECT_EQ(head.head, get.head);
    EXPECT_EQ(head.rest, "");
    if (c.whole) {
      EXPECT_EQ(head.handedOn, get.handedOn);
    } else {
      EXPECT_NE(get.head.find("Transfer-Encoding: chunked"), std::string::npos);
      EXPECT_LT(head.handedOn * 4, get.handedOn) << "compressed on after the head was known";
    }
    if (c.content.empty()) {
      EXPECT_EQ(head.handedOn, 0u);
    }
  }
}

}  // namespace headonly

}  // namespace
}  // namespace gziphttp
