// The whole chain for a root, driven in-process with a recorder.
#include "tallowbin/handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "args/argset.h"
#include "args/command_line.h"
#include "httpd/http/response_recorder.h"
#include "httpd/testing/multipart_body.h"
#include "httpd/testing/piece_body_reader.h"
#include "httpd/testing/temp_dir.h"
#include "tallowbin/expected_page.h"
#include "tallowbin/settings.h"

namespace tallowbin {
namespace {

using testing::entryLine;
using testing::kHeadAndForm;
using testing::kUpButton;

struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

Answer serve(const httpd::testutil::TempDir& root, std::string path) {
  httpd::Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  httpd::ResponseRecorder w;
  handler(root.Path())(w, r);
  return {w.Status(), std::string(w.SentHeader().Get("Content-Type")), w.Body()};
}

std::string page(std::string_view listing) {
  return std::string(kHeadAndForm) + std::string(kUpButton) + std::string(listing);
}

TEST(Handler, DirectoryPages) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("music"));
  ASSERT_TRUE(root.WriteFile("music/notes.txt", "n"));
  ASSERT_TRUE(root.MakeDir("music/sub"));
  ASSERT_TRUE(root.MakeDir("names"));
  ASSERT_TRUE(root.WriteFile("names/a b.txt", ""));
  ASSERT_TRUE(root.WriteFile("names/a:b", ""));
  ASSERT_TRUE(root.WriteFile("names/x\ny", ""));
  ASSERT_TRUE(root.MakeDir("empty"));
  ASSERT_TRUE(root.MakeDir("empty/index.html"));
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/music/", page("<pre>\n" + entryLine("notes.txt", "notes.txt") + "\n" +
                       entryLine("sub/", "sub/") + "\n</pre>\n\n")},
      {"/names/", page("<pre>\n" + entryLine("a%20b.txt", "a b.txt") + "\n" +
                       entryLine("./a:b", "a:b") + "\n" +
                       // The line feed of the name splits its entry line in two.
                       entryLine("x%0Ay", "x\ny") + "\n</pre>\n\n")},
      // A directory named index.html without an index of its own is a page.
      {"/empty/index.html/", page("<pre>\n</pre>\n\n")},
  };
  for (const Case& c : cases) {
    Answer a = serve(root, c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.contentType, "text/html; charset=utf-8") << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  // Without the slash the file server's redirect reaches the client, so a
  // page is only shown where its relative links lead into its directory.
  for (std::string path : {"/music", "/empty/index.html"}) {
    Answer a = serve(root, path);
    EXPECT_EQ(a.status, 301) << path;
    EXPECT_EQ(a.body, "") << path;
  }
}

TEST(Handler, AmpersandInANameStaysText) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("d"));
  // Were the reference decoded in the button, it would close the script's
  // string literal.
  ASSERT_TRUE(root.WriteFile("d/x&quot;y", ""));
  Answer a = serve(root, "/d/");
  std::string escaped = "x&amp;quot;y";
  EXPECT_EQ(
      a.body,
      page("<pre>\n<a href=\"" + escaped +
           "/__delete__\"><input type=\"button\" value=\"&#10060;\" style=\"padding: .40em 1em "
           ".10em 1em; margin-right: .5em\" onclick='return confirm(\"Delete \"+\"" +
           escaped + "\"+\"?\");'></input></a> <a href=\"" + escaped + "\">" + escaped +
           "</a>\n</pre>\n\n"));
}

TEST(Handler, UnreadableDirectoryShowsTheErrorInsideThePage) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop root";
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("locked"));
  ASSERT_EQ(::chmod(root.Abs("locked").c_str(), 0), 0);
  Answer a = serve(root, "/locked/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, page("403 Forbidden\n\n"));
}

TEST(Handler, OtherRequestsAreTheFileServers) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.WriteFile("song.mp3", "ID3"));
  ASSERT_TRUE(root.MakeDir("site"));
  ASSERT_TRUE(root.WriteFile("site/index.html", "<p>site</p>"));
  struct Case {
    std::string path;
    int status;
    std::string contentType, body;
  } cases[] = {
      {"/song.mp3", 200, "audio/mpeg", "ID3"},
      {"/site/", 200, "text/html; charset=utf-8", "<p>site</p>"},
      {"/missing.txt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Answer a = serve(root, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.contentType, c.contentType) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
}

// A chain made for one root lists, uploads into and deletes from that root
// only, whatever tree the settings name.
TEST(Handler, WorksOnTheRootItWasMadeFor) {
  httpd::testutil::TempDir root;
  httpd::testutil::TempDir elsewhere;
  ASSERT_TRUE(root.Ok() && elsewhere.Ok());
  args::SetCommandLine({"tallowbin_test", "-d", elsewhere.Path()});
  args::ArgSet settings = args::NewArgSet();
  appendSettings(settings);
  ASSERT_FALSE(settings.Parse());
  ASSERT_EQ(settings.Get("d")->GetString(), elsewhere.Path());
  args::ArgSet* const before = fs;
  fs = &settings;
  for (const httpd::testutil::TempDir* t : {&root, &elsewhere}) ASSERT_TRUE(t->MakeDir("music"));
  ASSERT_TRUE(elsewhere.WriteFile("music/other.txt", "o"));
  const httpd::Handler chain = handler(root.Path());

  const std::string form = httpd::testutil::FormBody("B", "a.txt", "uploaded");
  httpd::PieceBodyReader body(form);
  httpd::Request up;
  up.method = "POST";
  up.path = up.target = "/music/__upload__";
  up.header.Set("Content-Type", httpd::testutil::FormContentType("B"));
  up.body = &body;
  httpd::ResponseRecorder upW;
  chain(upW, up);
  EXPECT_EQ(upW.Status(), 303) << upW.Body();

  httpd::Request list;
  list.method = "GET";
  list.path = list.target = "/music/";
  httpd::ResponseRecorder listW;
  chain(listW, list);
  EXPECT_NE(listW.Body().find(testing::entryLine("a.txt", "a.txt")), std::string::npos)
      << listW.Body();
  EXPECT_EQ(listW.Body().find("other.txt"), std::string::npos) << listW.Body();

  httpd::PieceBodyReader none("");
  httpd::Request del;
  del.method = "GET";
  del.path = del.target = "/music/a.txt/__delete__";
  del.body = &none;
  struct stat st;
  EXPECT_EQ(::stat(root.Abs("music/a.txt").c_str(), &st), 0);
  httpd::ResponseRecorder delW;
  chain(delW, del);
  EXPECT_EQ(delW.Status(), 303) << delW.Body();
  EXPECT_NE(::stat(root.Abs("music/a.txt").c_str(), &st), 0);
  EXPECT_NE(::stat(elsewhere.Abs("music/a.txt").c_str(), &st), 0);
  fs = before;
}

}  // namespace
}  // namespace tallowbin
