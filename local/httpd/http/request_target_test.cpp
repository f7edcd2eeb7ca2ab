#include "httpd/request_target.h"

#include <gtest/gtest.h>

#include "httpd/listen_address.h"

namespace httpd {
namespace {

TEST(ParseRequestTarget, Table) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
    const char* host;
  };
  const Case cases[] = {
      {"/", true, "/", "", ""},
      {"/a%20b/%C3%A9?x=%20&y", true, "/a b/\xC3\xA9", "x=%20&y", ""},
      {"/a+b", true, "/a+b", "", ""},
      {"/q?", true, "/q", "", ""},
      {"/%2F", true, "//", "", ""},
      {"*", true, "*", "", ""},
      {"http://h.example:8080/p%21?z", true, "/p!", "z", "h.example:8080"},
      {"http://h.example", true, "", "", "h.example"},
      {"/%zz", false, "", "", ""},
      {"/%4", false, "", "", ""},
      {"/%", false, "", "", ""},
      {"/a%00", false, "", "", ""},
      {"http://h/%00", false, "", "", ""},
      {"http://[x/", false, "", "", ""},
      {"mailto:x@y", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    Request r;
    bool ok = ParseRequestTarget(c.target, r);
    EXPECT_EQ(ok, c.ok) << c.target;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.rawQuery, c.query) << c.target;
    EXPECT_EQ(r.host, c.host) << c.target;
  }
}

TEST(ParseListenAddress, Table) {
  struct Case {
    const char* addr;
    const char* err;  // "" for none
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {":8100", "", "", 8100},
      {":", "", "", 0},
      {"127.0.0.1:0", "", "127.0.0.1", 0},
      {"[::1]:9000", "", "::1", 9000},
      {"::9000", "listen tcp: address ::9000: too many colons in address", "", 0},
      {"8100", "listen tcp: address 8100: missing port in address", "", 0},
      {":99999", "listen tcp: address :99999: invalid port", "", 0},
      {":http", "listen tcp: address :http: invalid port", "", 0},
      {"[::1", "listen tcp: address [::1: missing ']' in address", "", 0},
  };
  for (const Case& c : cases) {
    ListenAddress la;
    base::Error err = ParseListenAddress(c.addr, la);
    EXPECT_EQ(err.Text(), c.err) << c.addr;
    if (err) continue;
    EXPECT_EQ(la.host, c.host) << c.addr;
    EXPECT_EQ(la.port, c.port) << c.addr;
  }
}

}  // namespace
}  // namespace httpd
