/*
 * Tests Redirect through a fake writer that records header, status and body. One table covers how
 * the Location is resolved, cleaned and escaped; the other tests cover when a body and a
 * Content-Type are added and which status text the link shows.
 */
#include "httpd/http/redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace httpd {
namespace {

using namespace std::string_literals;

// A writer that keeps what it is given.
class FakeWriter : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header; }
  void WriteHeader(int code) override {
    // The first status sticks, so a later call or the implied 200 of Write cannot hide the code
    // that Redirect sent.
    if (status == 0) status = code;
  }
  WriteResult Write(std::string_view b) override {
    if (status == 0) status = 200;
    body.append(b);
    return {b.size(), {}};
  }

  HeaderMap header;
  int status = 0;
  std::string body;
};

struct LocationCase {
  const char* desc;
  // The text fields are std::string rather than char pointers because one case holds a NUL byte,
  // which its s-suffixed literal keeps.
  std::string requestPath;
  std::string url;
  std::string want;
};

TEST(Redirect, Location) {
  // The query case runs as follows: "/a/" plus "../b/./c" is "/a/../b/./c", which cleans to
  // "/b/c", and "?x=1&y=/../" is put back unchanged.
  const LocationCase cases[] = {
      {"absolute path", "/a/b", "/c/d", "/c/d"},
      {"relative to the request's directory", "/a/b", "c", "/a/c"},
      {"relative from a directory", "/a/b/", "../x", "/a/x"},
      {"dot slash keeps the slash", "/docs/index.html", "./", "/docs/"},
      {"query kept, path cleaned", "/a/", "../b/./c?x=1&y=/../", "/b/c?x=1&y=/../"},
      {"top directory twice", "/__upload__", "//", "/"},
      {"trailing slash kept", "/m/x/__delete__", "/m/x/../", "/m/"},
      {"cannot climb above root", "/a", "../../../etc", "/etc"},
      {"protocol-relative made local", "/", "//evil.com/x", "/evil.com/x"},
      {"backslash escaped", "/", "/\\evil.com", "/%5Cevil.com"},
      {"non-ASCII escaped", "/", "/caf\xC3\xA9/", "/caf%C3%A9/"},
      {"CR LF NUL escaped", "/", "/a\r\nSet-Cookie: x\0y"s, "/a%0D%0ASet-Cookie:%20x%00y"},
      {"with scheme left as is", "/a", "http://example.com/x/../y", "http://example.com/x/../y"},
  };
  for (const LocationCase& c : cases) {
    FakeWriter w;
    Request r;
    // POST gets no body or type, which leaves just the header and status to check.
    r.method = "POST";
    r.path = c.requestPath;
    Redirect(w, r, c.url, 303);
    EXPECT_EQ(w.header.Get("Location"), c.want) << c.desc;
    EXPECT_EQ(w.status, 303) << c.desc;
  }
}

TEST(Redirect, BodyAndTypeByMethod) {
  struct Case {
    const char* method;
    bool presetType;
    std::string wantType;
    std::string wantBody;
  };
  // In the first row the ampersand is escaped in the HTML body. In the last, a type set beforehand
  // suppresses the body as well as the default type.
  const Case cases[] = {
      {"GET", false, "text/html; charset=utf-8", "<a href=\"/a?x=1&amp;y=2\">See Other</a>.\n"},
      {"POST", false, "", ""},
      {"GET", true, "text/html", ""},
  };
  for (const Case& c : cases) {
    FakeWriter w;
    if (c.presetType) w.header.Add("Content-Type", "text/html");
    Request r;
    r.method = c.method;
    r.path = "/";
    Redirect(w, r, "/a?x=1&y=2", 303);
    EXPECT_EQ(w.header.Get("Content-Type"), c.wantType) << c.method << c.presetType;
    // A count of one shows that a preset type was not joined by a second value.
    EXPECT_EQ(w.header.Values("Content-Type").size(), c.wantType.empty() ? 0u : 1u);
    EXPECT_EQ(w.body, c.wantBody) << c.method << c.presetType;
  }
}

TEST(Redirect, StatusTextOfTheCode) {
  FakeWriter w;
  Request r;
  r.method = "GET";
  r.path = "/a/../b";
  Redirect(w, r, "/b", 301);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.body, "<a href=\"/b\">Moved Permanently</a>.\n");
}

}  // namespace
}  // namespace httpd
