// Whole-chain answers to a client that accepts gzip, each compared with the
// answer to one that does not: same status and type, and a body that inflates
// to exactly the uncompressed one.
#include <stdio.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gziphttp/gunzip_test_util.h"
#include "gziphttp/sample_bodies_test_util.h"
#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using gziphttp::testutil::RandomBytes;
using gziphttp::testutil::TextBytes;
using httpd::testutil::Response;

// pythonGunzip decodes with Python's gzip module, a second decoder besides
// zlib's own inflate.
std::string pythonGunzip(const TempDir& dir, const std::string& gz) {
  std::string in = dir.Abs("in.gz"), out = dir.Abs("out");
  std::ofstream(in, std::ios::binary) << gz;
  std::string cmd =
      "python3 -c 'import gzip,sys; open(sys.argv[2],\"wb\").write("
      "gzip.decompress(open(sys.argv[1],\"rb\").read()))' " +
      in + " " + out;
  if (system(cmd.c_str()) != 0) return "python3 failed";
  std::stringstream got;
  got << std::ifstream(out, std::ios::binary).rdbuf();
  return got.str();
}

class GzipTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(Root().WriteFile("notes.txt", "some notes\n"));
    ASSERT_TRUE(Root().WriteFile("empty.txt", ""));
    ASSERT_TRUE(Root().MakeDir("dir"));
    ASSERT_TRUE(Root().WriteFile("dir/a b.txt", "a"));
    ASSERT_TRUE(Root().MakeDir("dir/sub"));
  }

  Response ask(std::string_view method, std::string_view target, bool gzip,
               std::string_view extra = "") {
    std::string raw = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (gzip) raw += "Accept-Encoding: gzip\r\n";
    raw += extra;
    raw += "\r\n";
    return RoundTrip(raw, method == "HEAD");
  }

  // expectSameAnswer checks that the compressed answer says what the plain
  // one says and returns the plain body.
  std::string expectSameAnswer(const Response& plain, const Response& gz) {
    EXPECT_EQ(gz.status, plain.status);
    for (const char* name : {"Content-Type", "Location", "Content-Range", "Last-Modified"}) {
      EXPECT_EQ(gz.header.Values(name), plain.header.Values(name)) << name;
    }
    EXPECT_EQ(gz.header.Values("Content-Encoding"), std::vector<std::string_view>{"gzip"});
    EXPECT_FALSE(gz.header.Has("Vary"));
    // A length, if any, frames the compressed bytes.
    if (gz.header.Has("Content-Length")) {
      EXPECT_EQ(gz.header.Get("Content-Length"), std::to_string(gz.body.size()));
    }
    std::string inflated;
    base::Error err = gziphttp::testutil::Gunzip(gz.body, inflated);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(inflated, plain.body);
    return plain.body;
  }

  std::string compareGet(std::string_view target, std::string_view extra = "") {
    return expectSameAnswer(ask("GET", target, false, extra), ask("GET", target, true, extra));
  }
};

TEST_F(GzipTest, AnswersInflateToThePlainOnes) {
  struct Case {
    const char* target;
    int status;
    const char* type;
  } cases[] = {
      {"/notes.txt", 200, "text/plain; charset=utf-8"},
      {"/empty.txt", 200, "text/plain; charset=utf-8"},
      {"/dir/", 200, "text/html; charset=utf-8"},
      {"/missing.txt", 404, "text/plain; charset=utf-8"},
      {"/dir/__upload__", 400, "text/plain; charset=utf-8"},  // the form reader's error
      {"/dir/index.html", 301, "text/html"},                  // the media type of .html
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response plain = ask("GET", c.target, false);
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(plain.header.Get("Content-Type"), c.type);
    expectSameAnswer(plain, ask("GET", c.target, true));
  }
  EXPECT_EQ(compareGet("/notes.txt"), "some notes\n");
}

TEST_F(GzipTest, RangeIsCompressedAsOneStream) {
  std::string body = compareGet("/notes.txt", "Range: bytes=2-6\r\n");
  EXPECT_EQ(body, "me no");
}

TEST_F(GzipTest, DeleteRedirectKeepsItsOwnType) {
  ASSERT_TRUE(Root().WriteFile("dir/one", "1"));
  ASSERT_TRUE(Root().WriteFile("dir/two", "2"));
  Response plain = ask("GET", "/dir/one/__delete__", false);
  Response gz = ask("GET", "/dir/two/__delete__", true);
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.header.Get("Location"), "/dir/");
  EXPECT_EQ(plain.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(expectSameAnswer(plain, gz), "");
}

TEST_F(GzipTest, NotModifiedAndHeadCarryNoBody) {
  Response first = ask("GET", "/notes.txt", false);
  std::string since =
      "If-Modified-Since: " + std::string(first.header.Get("Last-Modified")) + "\r\n";
  Response notModified = ask("GET", "/notes.txt", true, since);
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");

  Response plain = ask("HEAD", "/notes.txt", false);
  Response gz = ask("HEAD", "/notes.txt", true);
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header.Get("Content-Type"), plain.header.Get("Content-Type"));
  EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
  // The length of a HEAD answer is that of the compressed GET answer.
  EXPECT_EQ(gz.header.Get("Content-Length"),
            ask("GET", "/notes.txt", true).header.Get("Content-Length"));
  EXPECT_FALSE(gz.header.Get("Content-Length").empty());
}

TEST_F(GzipTest, PathCleaningRedirectIsNeverCompressed) {
  Response gz = ask("GET", "/dir/../notes.txt", true);
  EXPECT_EQ(gz.status, 301);
  EXPECT_EQ(gz.header.Get("Location"), "/notes.txt");
  EXPECT_FALSE(gz.header.Has("Content-Encoding"));
}

TEST_F(GzipTest, LargeFile) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i * 7919) + "\n";
  text.resize(1u << 20);
  ASSERT_TRUE(Root().WriteFile("big.txt", text));
  Response gz = ask("GET", "/big.txt", true);
  EXPECT_LT(gz.body.size(), text.size() / 2);
  EXPECT_EQ(expectSameAnswer(ask("GET", "/big.txt", false), gz).size(), text.size());
}

// Bodies from empty to many blocks, compressible or not, each decoded by two
// decoders to exactly the file.
TEST_F(GzipTest, LargeBodiesAreOneStreamForEveryDecoder) {
  std::string mixed;
  for (unsigned i = 0; mixed.size() < (5u << 20); ++i)
    mixed += i % 2 ? RandomBytes(60000 + i * 7000, i) : TextBytes(90000 + i * 5000);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"one", "1"},
      {"justover", TextBytes((1u << 20) + 1)},
      {"blocks", TextBytes(12 * 128 * 1024)},
      {"text", TextBytes(6u << 20)},
      {"noise", RandomBytes(3u << 20, 5)},
      {"mixed", mixed},
  };
  TempDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Root().WriteFile(c.name, c.content));
    Response gz = ask("GET", std::string("/") + c.name, true);
    EXPECT_EQ(gz.status, 200);
    EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
    std::string inflated;
    base::Error err = gziphttp::testutil::Gunzip(gz.body, inflated);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(inflated == c.content) << "zlib: " << inflated.size() << " bytes";
    EXPECT_TRUE(pythonGunzip(scratch, gz.body) == c.content) << "python";
  }
  // Text still shrinks as much as in one stream; noise costs little more than itself.
  EXPECT_LT(ask("GET", "/text", true).body.size(), (6u << 20) / 4);
  EXPECT_LT(ask("GET", "/noise", true).body.size(), (3u << 20) + (3u << 20) / 4096 + 100);

  // A large range is compressed in blocks too.
  Response range = ask("GET", "/mixed", true, "Range: bytes=100000-4999999\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_TRUE(pythonGunzip(scratch, range.body) == mixed.substr(100000, 4900000));

  // HEAD: the header of the GET answer, no body.
  Response head = ask("HEAD", "/mixed", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace tallowbin::e2e
