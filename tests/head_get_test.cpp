// A HEAD answer carries the header that the GET answer to the same request
// carries: same status, same fields, the same Content-Length or none where
// GET has none. Checked against the real binary for every kind of answer the
// chain gives, plain and compressed.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::Response;
using httpd::testutil::TestClient;

// Bytes that deflate cannot shrink much, so a compressed answer of them is
// still too large to be sent in one piece.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  unsigned x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

// The fields of an answer as text, without Date, and with a multipart
// boundary (random for every answer) masked. Compressed, the boundary's bytes
// also change the length by a byte or two; maskLength hides its value.
std::string headerText(const Response& r, bool maskLength) {
  std::string out = r.proto + " " + std::to_string(r.status) + "\n";
  for (const auto& [name, value] : r.header.Fields()) {
    if (name == "Date") continue;
    std::string v = value;
    if (std::size_t b = v.find("boundary="); b != std::string::npos) v.replace(b + 9, 32, "*");
    if (maskLength && name == "Content-Length") v = "*";
    out += name + ": " + v + "\n";
  }
  return out;
}

class HeadGetTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(Root().WriteFile("notes.txt", "0123456789"));
    ASSERT_TRUE(Root().WriteFile("empty", ""));
    ASSERT_TRUE(Root().WriteFile("song.mp3", "ID3 not really"));
    ASSERT_TRUE(Root().WriteFile("noise.bin", noise(200000)));
    ASSERT_TRUE(Root().MakeDir("music"));
    ASSERT_TRUE(Root().WriteFile("music/a b&c.txt", "x"));
    ASSERT_TRUE(Root().MakeDir("music/sub"));
    ASSERT_TRUE(Root().MakeDir("indexed"));
    ASSERT_TRUE(Root().WriteFile("indexed/index.html", "<p>hi</p>"));
    ASSERT_TRUE(Root().MakeDir("named"));
    ASSERT_TRUE(Root().MakeDir("named/index.html"));
    // A page well over what the server sends in one piece.
    ASSERT_TRUE(Root().MakeDir("many"));
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(Root().WriteFile("many/entry-with-a-long-name-" + std::to_string(i), ""));
    }
  }

  // ask sends method on a kept-alive connection, then a GET for a small file
  // on the same connection: a HEAD answer that carried body bytes would spoil
  // that second answer.
  Response ask(const std::string& method, const std::string& target, const std::string& proto,
               const std::string& extra) {
    TestClient c;
    Response resp;
    EXPECT_FALSE(c.Connect(Port()));
    const std::string keep = proto == "HTTP/1.0" ? "Connection: keep-alive\r\n" : "";
    base::Error err =
        c.RoundTrip(method + " " + target + " " + proto + "\r\nHost: x\r\n" + keep + extra + "\r\n",
                    resp, method == "HEAD");
    EXPECT_FALSE(err) << method << " " << target << ": " << err.Text();
    if (err || resp.closeDelimited || resp.header.Get("Connection") == "close") return resp;
    Response next;
    err = c.RoundTrip("GET /notes.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", next);
    EXPECT_FALSE(err) << "after " << method << " " << target << ": " << err.Text();
    EXPECT_EQ(next.body, "0123456789") << "after " << method << " " << target;
    return resp;
  }
};

TEST_F(HeadGetTest, HeadCarriesTheHeaderOfGet) {
  struct Case {
    const char* desc;
    std::string target;
    std::string extra = "";
    std::string proto = "HTTP/1.1";
  };
  const Case cases[] = {
      {"small file", "/notes.txt"},
      {"empty file", "/empty"},
      {"media type", "/song.mp3"},
      {"large file", "/noise.bin"},
      {"one range", "/notes.txt", "Range: bytes=2-5\r\n"},
      {"several ranges", "/notes.txt", "Range: bytes=0-1,4-5\r\n"},
      {"range of a large file", "/noise.bin", "Range: bytes=100-150000\r\n"},
      {"unsatisfiable range", "/notes.txt", "Range: bytes=50-\r\n"},
      {"invalid range", "/notes.txt", "Range: bytes=x\r\n"},
      {"not modified", "/notes.txt", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"},
      {"directory page", "/music/"},
      {"large directory page", "/many/"},
      {"large directory page, HTTP/1.0", "/many/", "", "HTTP/1.0"},
      {"directory page, not modified", "/music/",
       "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"},
      {"directory without its slash", "/music"},
      {"index page", "/indexed/"},
      {"index.html redirect", "/indexed/index.html"},
      {"directory named index.html", "/named/index.html/"},
      {"file with a slash", "/notes.txt/"},
      {"redirect of an unclean path", "/music/../notes.txt?q=1"},
      {"missing", "/nothing/here"},
  };
  for (const Case& tc : cases) {
    for (const std::string gzip : {"", "Accept-Encoding: gzip\r\n"}) {
      const std::string what = std::string(tc.desc) + (gzip.empty() ? "" : ", gzip");
      Response get = ask("GET", tc.target, tc.proto, tc.extra + gzip);
      Response head = ask("HEAD", tc.target, tc.proto, tc.extra + gzip);
      const bool multipart =
          tc.extra.starts_with("Range:") && tc.extra.find(',') != std::string::npos;
      const bool randomBody = multipart && !gzip.empty();
      EXPECT_EQ(headerText(head, randomBody), headerText(get, randomBody)) << what;
    }
  }
}

// The one deliberate exception: a GET of an operation's URL runs it, and a
// HEAD must never, so it gets 405 and the methods that would.
TEST_F(HeadGetTest, HeadOfAnOperationIsRefusedWithTheMethodsThatRunIt) {
  for (const std::string target : {"/music/__upload__", "/song.mp3/__delete__"}) {
    for (const std::string gzip : {"", "Accept-Encoding: gzip\r\n"}) {
      Response head = ask("HEAD", target, "HTTP/1.1", gzip);
      EXPECT_EQ(head.status, 405) << target;
      EXPECT_EQ(head.header.Get("Allow"), "GET, POST") << target;
      EXPECT_EQ(head.body, "") << target;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(Root().Abs("song.mp3")));
}

}  // namespace
}  // namespace tallowbin::e2e
