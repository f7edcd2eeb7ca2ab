/*
 * Checks cleanPaths twice: first by calling the wrapped handler directly with decoded paths and a
 * recorder, then through a real server and client, where the targets are percent-encoded and the
 * connection decodes them. In both, a request either reaches the inner handler with its path
 * unchanged or gets a 301 with the expected Location.
 */
#include "tallowbin/clean_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "httpd/http/response_recorder.h"
#include "httpd/testing/test_client.h"
#include "httpd/testing/test_server.h"

namespace tallowbin {
namespace {

struct RouteCase {
  const char* desc;
  std::string path;  // decoded, as the connection gives it
  std::string rawQuery;
  std::string wantLocation;  // "" when the request reaches the handler unchanged
};

TEST(CleanPaths, CleansPathsBeforeAnyLayer) {
  // The path is cleaned decoded and escaped afterwards: "/a b/../c d?" loses "a b", leaving "/c
  // d?", which goes out as "/c%20d%3F". The query is passed on as it came, so its %2F stays.
  const RouteCase cases[] = {
      {"root", "/", "", ""},
      {"clean file", "/a/b.txt", "", ""},
      {"clean directory", "/a/b/", "", ""},
      {"dot dot", "/a/../b", "", "/b"},
      {"double slash", "/a//b", "", "/a/b"},
      {"dot element", "/a/./b/", "", "/a/b/"},
      {"trailing slash put back", "/a/b/../", "", "/a/"},
      {"above root", "/../../etc/passwd", "", "/etc/passwd"},
      {"query kept", "/a/../b", "x=1&y=%2F", "/b?x=1&y=%2F"},
      {"no leading slash", "a/b", "", "/a/b"},
      {"empty path", "", "", "/"},
      {"protocol-relative", "//evil.com/x", "", "/evil.com/x"},
      {"root twice", "//", "", "/"},
      {"encoded in the location", "/a b/../c d?", "", "/c%20d%3F"},
      {"backslash escaped", "/x/..//\\evil.com", "", "/%5Cevil.com"},
      {"CR LF escaped", "/a/../b\r\nSet-Cookie: x", "", "/b%0D%0ASet-Cookie:%20x"},
      {"double delete link", "/music/sub//__delete__", "", "/music/sub/__delete__"},
  };
  for (const RouteCase& tc : cases) {
    // No case uses this as a path, so finding it afterwards proves that the inner handler did not
    // run.
    std::string seen = "<none>";
    const httpd::Handler layer = cleanPaths([&](httpd::ResponseWriter& w, httpd::Request& r) {
      seen = r.path;
      w.Write("inner");
    });
    httpd::ResponseRecorder rec;
    httpd::Request r;
    r.method = "GET";
    r.path = tc.path;
    r.rawQuery = tc.rawQuery;
    layer(rec, r);
    if (tc.wantLocation.empty()) {
      EXPECT_EQ(seen, tc.path) << tc.desc;
      EXPECT_EQ(rec.Status(), 200) << tc.desc;
    } else {
      EXPECT_EQ(seen, "<none>") << tc.desc;
      EXPECT_EQ(rec.Status(), 301) << tc.desc;
      EXPECT_EQ(rec.SentHeader().Get("Location"), tc.wantLocation) << tc.desc;
    }
  }
}

TEST(CleanPaths, RedirectOverTheWire) {
  httpd::testutil::TestServer srv(
      cleanPaths([](httpd::ResponseWriter& w, httpd::Request& r) { w.Write("at " + r.path); }));
  // Encoded dots and slashes count once decoded: "/a/%2E/b%2F..%2Fc" arrives as "/a/./b/../c" and
  // cleans to "/a/c".
  const std::pair<const char*, const char*> cases[] = {
      {"/a/../b?q=1", "/b?q=1"},       {"/a//b", "/a/b"},
      {"//evil.com/x", "/evil.com/x"}, {"/%2e%2e/x", "/x"},
      {"/a/%2E/b%2F..%2Fc", "/a/c"},
  };
  for (auto [target, want] : cases) {
    httpd::testutil::Response res;
    ASSERT_FALSE(httpd::testutil::Get(srv.Port(), target, res)) << target;
    EXPECT_EQ(res.status, 301) << target;
    EXPECT_EQ(res.header.Get("Location"), want) << target;
    EXPECT_EQ(res.body, "<a href=\"" + std::string(want) + "\">Moved Permanently</a>.\n") << target;
  }
  httpd::testutil::Response res;
  // An escape alone causes no redirect, as the comparison is between decoded paths.
  ASSERT_FALSE(httpd::testutil::Get(srv.Port(), "/a%20b/", res));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "at /a b/");
}

}  // namespace
}  // namespace tallowbin
