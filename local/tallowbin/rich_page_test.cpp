// The rich page through the whole chain (handler with page=rich), driven
// in-process with a recorder.
#include "tallowbin/rich_page.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/http/response_recorder.h"
#include "httpd/testing/temp_dir.h"
#include "tallowbin/handler.h"

namespace tallowbin {
namespace {

// Holds its own status, body and headers, so a test can inspect them after serve's recorder is
// gone.
struct Answer {
  int status;
  std::string body;
  httpd::HeaderMap header;
};

// Sends one GET through a freshly composed chain, without a socket. The path goes in as the
// decoded form, with spaces and "&" as they are, and target repeats it without a query.
Answer serve(const std::string& root, const std::string& path, const PageChoice& choice) {
  PageCookie::Key key{};
  httpd::Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  httpd::ResponseRecorder w;
  handler(root, key, choice)(w, r);
  return {w.Status(), w.Body(), w.SentHeader()};
}

PageChoice rich(PageControls controls = {}) {
  PageChoice c;
  c.kind = PageKind::kRich;
  c.controls = controls;
  return c;
}

// between gives the text from after the first open to before the next close.
std::string between(const std::string& s, std::string_view open, std::string_view close) {
  // A missing open or close gives "", so a check on the result fails instead of throwing. The
  // search for close starts behind open, so an earlier close does not count.
  const std::size_t a = s.find(open);
  if (a == std::string::npos) return {};
  const std::size_t b = s.find(close, a + open.size());
  return b == std::string::npos ? std::string() : s.substr(a + open.size(), b - a - open.size());
}

// Builds the source expression by which a policy admits one inline element: the base64 form of the
// SHA-256 digest of its exact text.
std::string sha256Source(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::EVP_Digest(text.data(), text.size(), md, &len, ::EVP_sha256(), nullptr);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 digest bytes give 4 * (34 /
  // 3) = 44. EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
  std::string b64(4 * ((len + 2) / 3), '\0');
  ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
  return "'sha256-" + b64 + "'";
}

// lutimes sets access and modification time, and changes a link itself rather than its target. A
// failed ASSERT leaves only this helper; the calling test goes on.
void setMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0);
}

// The row of the entry called name (as the page escapes it).
std::string rowOf(const std::string& body, const std::string& name) {
  // The closing quote is part of the search, so "link" does not match a longer name that begins
  // with it. The result starts behind that quote and thus lacks the name attribute itself.
  return between(body, "<tr data-name=\"" + name + "\"", "</tr>");
}

// The hashes are computed from the page as served, so a script or style edited without its policy
// following fails here, as it would in a browser.
TEST(RichPage, ThePolicyAllowsExactlyTheInlineScriptAndStyle) {
  httpd::testutil::TempDir root;
  const Answer a = serve(root.Path(), "/", rich());
  ASSERT_EQ(a.status, 200);
  const std::string policy(a.header.Get("Content-Security-Policy"));
  EXPECT_EQ(policy, richPagePolicy());
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src " + sha256Source(between(a.body, "<script>", "</script>"))),
            std::string::npos);
  EXPECT_NE(policy.find("style-src " + sha256Source(between(a.body, "<style>", "</style>"))),
            std::string::npos);
  // One of each, no attribute that the policy would block, nothing fetched.
  EXPECT_EQ(a.body.find("<script", a.body.find("<script") + 1), std::string::npos);
  // A hash admits the text of a script or style element, but not style attributes or inline event
  // handlers.
  EXPECT_EQ(a.body.find(" style="), std::string::npos);
  EXPECT_EQ(a.body.find(" onclick="), std::string::npos);
  EXPECT_EQ(a.body.find("src=\"http"), std::string::npos);
  EXPECT_FALSE(a.header.Get("Set-Cookie").empty()) << "deletes need the page cookie";
  EXPECT_TRUE(a.body.starts_with("<!DOCTYPE html>\n"));
}

TEST(RichPage, RowsShowKindSizeAndTimeAndEscapeNames) {
  httpd::testutil::TempDir root;
  root.WriteFile("notes.txt", std::string(1536, 'n'));
  // The name holds all five characters that HTML escaping has to replace.
  root.WriteFile("<b>&\"q'.txt", "x");
  root.MakeDir("sub dir");
  ASSERT_EQ(::symlink("notes.txt", root.Abs("link").c_str()), 0);
  setMtime(root.Abs("notes.txt"), 1700000000);  // 2023-11-14T22:13:20Z
  const Answer a = serve(root.Path(), "/", rich());
  ASSERT_EQ(a.status, 200);

  const std::string notes = rowOf(a.body, "notes.txt");
  // The data attributes carry the exact numbers, while the visible cells below carry rounded text:
  // 1536 / 1024 is 1.5 KiB, and the time is cut to the minute.
  EXPECT_NE(notes.find("data-kind=\"file\" data-size=\"1536\" data-mtime=\"1700000000\""),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("title=\"1536 bytes\">1.5 KiB"), std::string::npos) << notes;
  EXPECT_NE(notes.find("<time datetime=\"2023-11-14T22:13:20Z\">2023-11-14 22:13 UTC</time>"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("action=\"notes.txt/__delete__\""), std::string::npos) << notes;

  const std::string dir = rowOf(a.body, "sub dir");
  // A folder has no size to show; -1 keeps it apart from an empty file, whose size is 0.
  EXPECT_NE(dir.find("data-kind=\"dir\" data-size=\"-1\""), std::string::npos) << dir;
  EXPECT_NE(dir.find("href=\"sub%20dir/\""), std::string::npos) << dir;
  EXPECT_NE(dir.find("href=\"sub%20dir/?download=zip\""), std::string::npos) << dir;
  EXPECT_NE(dir.find("action=\"sub%20dir/__delete__\""), std::string::npos)
      << "no slash before the marker: " << dir;

  // The link is reported as a link, although its target is a regular file.
  EXPECT_NE(rowOf(a.body, "link").find("data-kind=\"link\""), std::string::npos);

  const std::string odd = rowOf(a.body, "&lt;b&gt;&amp;&#34;q&#39;.txt");
  ASSERT_FALSE(odd.empty()) << a.body;
  EXPECT_NE(odd.find("aria-label=\"Delete &lt;b&gt;&amp;&#34;q&#39;.txt\""), std::string::npos);
  EXPECT_EQ(a.body.find("<b>&"), std::string::npos) << "a name is never markup";
}

// Two escapings meet in the links: a space becomes %20 for the URL, while "&" stays valid in a
// path and only becomes &amp; for the HTML. The visible text gets the HTML escaping alone.
TEST(RichPage, TitleAndBreadcrumbNameTheFolder) {
  httpd::testutil::TempDir root;
  root.MakeDir("a b");
  root.MakeDir("a b/c&d");
  const Answer a = serve(root.Path(), "/a b/c&d/", rich());
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<title>c&amp;d \xE2\x80\x94 tallowbin</title>"), std::string::npos);
  EXPECT_EQ(between(a.body, "<nav aria-label=\"Breadcrumb\">", "</nav>"),
            "<ol><li><a href=\"/\">Home</a></li><li><a href=\"/a%20b/\">a b</a></li>"
            "<li><a href=\"/a%20b/c&amp;d/\" aria-current=\"page\">c&amp;d</a></li></ol>");
}

TEST(RichPage, ControlsFollowTheVisitorsRights) {
  httpd::testutil::TempDir root;
  // Gives the listing an entry whose row can carry a delete form.
  root.WriteFile("f.txt", "f");
  struct Case {
    PageControls controls;
    bool upload, del;
  };
  // All four combinations, with upload first and delete second, so that neither right can stand in
  // for the other.
  for (const Case& c : std::vector<Case>{{{true, true}, true, true},
                                         {{false, true}, false, true},
                                         {{true, false}, true, false},
                                         {{false, false}, false, false}}) {
    const Answer a = serve(root.Path(), "/", rich(c.controls));
    // Names the failing case by its two flags: "10" is upload without delete.
    SCOPED_TRACE(std::to_string(c.upload) + std::to_string(c.del));
    EXPECT_EQ(a.body.find("action=\"./__upload__\"") != std::string::npos, c.upload);
    // Making folders goes with the upload right; the zip link below is expected whatever the
    // rights.
    EXPECT_EQ(a.body.find("name=\"mkdir\"") != std::string::npos, c.upload);
    EXPECT_EQ(a.body.find("__delete__") != std::string::npos, c.del);
    EXPECT_NE(a.body.find("href=\"./?download=zip\""), std::string::npos);
  }
}

TEST(RichPage, ShowsTheQrCodeAsAnImageOfThePagesPath) {
  httpd::testutil::TempDir root;
  root.MakeDir("my music");
  PageChoice c = rich();
  std::string asked;
  // Records the path the page passes in. The capture by reference holds because asked outlives the
  // serve call.
  c.qrSvg = [&asked](std::string_view path) {
    asked = path;
    return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  };
  const Answer a = serve(root.Path(), "/my music/", c);
  // The callback gets the path already escaped for a URL, not the decoded one of the request.
  EXPECT_EQ(asked, "/my%20music/");
  // The SVG is embedded as base64, so the page fetches nothing for it. Its 41 bytes make 14
  // groups, the last one short by a byte, hence the single "=" at the end.
  EXPECT_NE(
      a.body.find("<img alt=\"QR code of this page's address\" src=\"data:image/svg+xml;base64,"
                  "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=\">"),
      std::string::npos);
  // With no qrSvg set, the page leaves the image out altogether.
  EXPECT_EQ(serve(root.Path(), "/my music/", rich()).body.find("<img"), std::string::npos);
}

TEST(RichPage, HumanSizes) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Units step by 1024, with one decimal below 10 and none from 10 on. The edges matter: 1048575
  // bytes are 1023.999 KiB and round to "1024 KiB" without moving up to MiB, and the largest
  // 64-bit value rounds to 16 EiB.
  for (const Case& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KiB"},
                                         {1536, "1.5 KiB"},
                                         {10 * 1024, "10 KiB"},
                                         {1024 * 1024 - 1, "1024 KiB"},
                                         {5ull << 30, "5.0 GiB"},
                                         {~0ull, "16 EiB"}}) {
    EXPECT_EQ(humanSize(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace tallowbin
