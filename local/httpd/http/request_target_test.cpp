/*
 * Runs the request target parser over a table of accepted and refused targets. Accepted rows show
 * that the path is decoded while the query stays encoded, and that "+" in a path is not a blank.
 */
#include "httpd/http/request_target.h"

#include <gtest/gtest.h>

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
    // A fresh request per row matters for the host: the origin and asterisk forms do not touch it,
    // so an earlier value would remain.
    Request r;
    bool ok = ParseRequestTarget(c.target, r);
    EXPECT_EQ(ok, c.ok) << c.target;
    // A refused target may leave fields partly filled, so they are not compared.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.rawQuery, c.query) << c.target;
    EXPECT_EQ(r.host, c.host) << c.target;
  }
}

}  // namespace
}  // namespace httpd
