#include "tallowbin/with_del.h"

#include <gtest/gtest.h>

#include "httpd/response_recorder.h"
#include "httpd/testing/temp_dir.h"

namespace tallowbin {
namespace {

constexpr std::string_view kUp =
    "<a href=\"..\"><input type=\"button\" style=\"padding: .15em 4em .35em 4em\" "
    "value=\"..\"/></a>\n\n";

std::string button(std::string_view target, std::string_view quoted) {
  return "<a href=\"" + std::string(target) +
         "/__delete__\"><input type=\"button\" value=\"&#10060;\" style=\"padding: .40em 1em "
         ".10em 1em; margin-right: .5em\" onclick='return confirm(\"Delete \"+" +
         std::string(quoted) + "+\"?\");'></input></a> ";
}

TEST(DecorateListing, RewritesEntryLinesOnly) {
  struct Case {
    std::string_view name, listing;
    std::string want;
  } cases[] = {
      {"entries and a directory",
       "<pre>\n<a href=\"notes.txt\">notes.txt</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n",
       "<pre>\n" + button("notes.txt", "\"notes.txt\"") + "<a href=\"notes.txt\">notes.txt</a>\n" +
           button("sub/", "\"sub/\"") + "<a href=\"sub/\">sub/</a>\n</pre>\n\n"},
      {"empty directory", "<pre>\n</pre>\n", "<pre>\n</pre>\n\n"},
      {"empty body", "", "\n"},
      {"encoded blank", "<a href=\"a%20b.txt\">a b.txt</a>",
       button("a%20b.txt", "\"a%20b.txt\"") + "<a href=\"a%20b.txt\">a b.txt</a>\n"},
      {"colon", "<a href=\"./a:b\">a:b</a>\n",
       button("./a:b", "\"./a:b\"") + "<a href=\"./a:b\">a:b</a>\n\n"},
      {"name with a line feed", "<a href=\"x%0Ay\">x\ny</a>\n",
       button("x%0Ay", "\"x%0Ay\"") + "<a href=\"x%0Ay\">x\ny</a>\n\n"},
      {"marker without a closing quote", "<a href=\"open\n", "<a href=\"open\n\n"},
      {"marker without href=\"", "<a href=x>y</a>", "<a href=x>y</a>\n"},
      {"href before the marker is the match", "href=\"first\" <a href=\"second\">",
       button("first", "\"first\"") + "href=\"first\" <a href=\"second\">\n"},
      {"error text", "403 Forbidden\n", "403 Forbidden\n\n"},
      // The listing writes "&" in a target as "&amp;"; the target is copied
      // as it stands, so a name's references stay text in the button too.
      {"references in a name stay text", "<a href=\"x&amp;quot;+f&amp;lpar;&amp;rpar;\">",
       button("x&amp;quot;+f&amp;lpar;&amp;rpar;", "\"x&amp;quot;+f&amp;lpar;&amp;rpar;\"") +
           "<a href=\"x&amp;quot;+f&amp;lpar;&amp;rpar;\">\n"},
      {"quote needs escaping", "<a href=\"a\\b\">",
       button("a\\b", "\"a\\\\b\"") + "<a href=\"a\\b\">\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(decorateListing(c.listing), c.want) << c.name;
}

TEST(WithDel, DirectoryPageGetsButtonsAndKeepsItsStatus) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("music"));
  int innerCalls = 0;
  auto inner = [&](httpd::ResponseWriter& w, httpd::Request&) {
    ++innerCalls;
    w.Header().Set("X-Inner", "1");
    w.WriteHeader(301);
    w.Write("<a href=\"x\">x</a>\n");
  };
  httpd::Request r;
  r.method = "GET";
  r.path = "/music/";
  httpd::ResponseRecorder w;
  withDel(inner, std::make_shared<const RootDir>(root.Path()))(w, r);
  EXPECT_EQ(innerCalls, 1);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_FALSE(w.SentHeader().Has("X-Inner"));
  EXPECT_FALSE(w.Header().Has("X-Inner"));
  EXPECT_EQ(w.Body(), std::string(kUp) + button("x", "\"x\"") + "<a href=\"x\">x</a>\n\n");
}

// The page carries no date of its own, so a date sent with the request
// cannot be about it: the listing always comes whole.
TEST(WithDel, ListingIgnoresIfModifiedSince) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("music"));
  std::string seen = "unset";
  auto inner = [&](httpd::ResponseWriter&, httpd::Request& r) {
    seen = r.header.Get("If-Modified-Since");
  };
  httpd::Request r;
  r.method = "GET";
  r.path = "/music/";
  r.header.Set("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT");
  httpd::ResponseRecorder w;
  withDel(inner, std::make_shared<const RootDir>(root.Path()))(w, r);
  EXPECT_EQ(seen, "");
  EXPECT_EQ(r.header.Get("If-Modified-Since"), "Fri, 01 Jan 2100 00:00:00 GMT");
}

TEST(WithDel, OtherRequestsPassThrough) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.WriteFile("f.txt", "x"));
  ASSERT_TRUE(root.MakeDir("indexed"));
  ASSERT_TRUE(root.WriteFile("indexed/index.html", "x"));
  ASSERT_TRUE(root.MakeDir("music"));
  // A directory asked for without its slash gets the file server's redirect.
  for (std::string path : {"/f.txt", "/indexed/", "/missing", "/music"}) {
    httpd::ResponseWriter* seen = nullptr;
    auto inner = [&](httpd::ResponseWriter& w, httpd::Request&) {
      seen = &w;
      w.Header().Set("X-Inner", "1");
      w.WriteHeader(404);
      w.Write("<a href=\"x\">x</a>\n");
    };
    httpd::Request r;
    r.path = path;
    httpd::ResponseRecorder w;
    withDel(inner, std::make_shared<const RootDir>(root.Path()))(w, r);
    EXPECT_EQ(seen, &w) << path;
    EXPECT_EQ(w.Status(), 404) << path;
    EXPECT_EQ(w.SentHeader().Get("X-Inner"), "1") << path;
    EXPECT_EQ(w.Body(), "<a href=\"x\">x</a>\n") << path;
  }
}

}  // namespace
}  // namespace tallowbin
