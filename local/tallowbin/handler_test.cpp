// The whole chain for a root, driven in-process with a recorder.
#include "tallowbin/handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clean_path.h"
#include "base/log.h"
#include "httpd/core/request_memo.h"
#include "httpd/http/response_recorder.h"
#include "httpd/testing/multipart_body.h"
#include "httpd/testing/piece_body_reader.h"
#include "httpd/testing/temp_dir.h"
#include "tallowbin/expected_page.h"

namespace tallowbin {
namespace {

using testing::entryLine;
using testing::kHeadAndForm;
using testing::kUpButton;

struct Answer {
  int status;
  std::string contentType;
  std::string body;
  httpd::HeaderMap header;
};

httpd::Request requestFor(std::string path) {
  httpd::Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  return r;
}

Answer serveRequest(const std::string& root, httpd::Request& r) {
  httpd::ResponseRecorder w;
  handler(root)(w, r);
  return {w.Status(), std::string(w.SentHeader().Get("Content-Type")), w.Body(), w.SentHeader()};
}

Answer serve(const httpd::testutil::TempDir& root, std::string path) {
  httpd::Request r = requestFor(std::move(path));
  return serveRequest(root.Path(), r);
}

bool isPage(const Answer& a) {
  return a.status == 200 && a.body.starts_with(std::string(kHeadAndForm) + std::string(kUpButton));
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

// A directory asked for with its slash is a page when it has no index page,
// as the file server decides once it has opened it: only a regular file (or
// a link to one) named index.html is an index page.
TEST(Handler, WhichRequestsArePages) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("plain"));
  ASSERT_TRUE(root.MakeDir("indexed"));
  ASSERT_TRUE(root.WriteFile("indexed/index.html", "hi"));
  ASSERT_TRUE(root.MakeDir("dirindex"));
  ASSERT_TRUE(root.MakeDir("dirindex/index.html"));
  ASSERT_TRUE(root.MakeDir("dangling"));
  ASSERT_TRUE(root.Symlink("nowhere", "dangling/index.html"));
  ASSERT_TRUE(root.MakeDir("fifoindex"));
  ASSERT_EQ(::mkfifo(root.Abs("fifoindex/index.html").c_str(), 0644), 0);
  ASSERT_TRUE(root.MakeDir("linkindex"));
  ASSERT_TRUE(root.Symlink("../indexed/index.html", "linkindex/index.html"));
  ASSERT_TRUE(root.WriteFile("file.txt", "x"));
  ASSERT_TRUE(root.Symlink("plain", "linkdir"));
  ASSERT_TRUE(root.Symlink("file.txt", "linkfile"));
  // The server's own files are no entries, whatever they are.
  ASSERT_TRUE(root.MakeDir(".tallowbin-key"));
  struct Case {
    std::string path;
    bool page;
  } cases[] = {
      {"/", true},
      {"/plain/", true},
      {"/plain", false},  // redirected to the page
      {"/indexed/", false},
      {"/dirindex/", true},
      {"/dirindex/index.html/", true},
      {"/dirindex/index.html", false},
      {"/fifoindex/", true},
      {"/linkindex/", false},
      {"/dangling/", true},
      {"/file.txt", false},
      {"/file.txt/", false},
      {"/missing/", false},
      {"/linkdir", false},
      {"/linkdir/", true},
      {"/linkfile", false},
      {"/.tallowbin-key/", false},
  };
  for (const Case& c : cases) {
    const Answer a = serve(root, c.path);
    EXPECT_EQ(isPage(a), c.page) << c.path << ": " << a.status << " " << a.body;
    EXPECT_EQ(a.header.Has("Set-Cookie"), c.page) << c.path;
    if (!c.page) {
      EXPECT_EQ(a.body.find("<form"), std::string::npos) << c.path;
    }
  }
  const Answer hidden = serve(root, "/.tallowbin-key/");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "404 page not found\n");
}

// The page's status and header are decided with its listing: a directory
// that was there when the request came in and is gone by the time it is
// opened is missing, never a 200 page with an error inside.
TEST(Handler, DirectoryRemovedMeanwhileIsMissing) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("gone"));
  // What the request's first stat of the directory saw, before its removal.
  httpd::RequestMemo memo;
  memo.stat.path = base::UnderRoot(root.Path(), "/gone/");
  ASSERT_EQ(::stat(memo.stat.path.c_str(), &memo.stat.st), 0);
  memo.stat.valid = true;
  ASSERT_EQ(::rmdir(root.Abs("gone").c_str()), 0);
  httpd::Request r = requestFor("/gone/");
  r.memo = &memo;
  const Answer a = serveRequest(root.Path(), r);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_FALSE(a.header.Has("Set-Cookie"));
}

// The page carries no date of its own, so a date sent with the request
// cannot be about it: the page always comes whole.
TEST(Handler, PageIgnoresIfModifiedSince) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("music"));
  ASSERT_TRUE(root.WriteFile("music/a.txt", "a"));
  httpd::Request r = requestFor("/music/");
  r.header.Set("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT");
  const Answer a = serveRequest(root.Path(), r);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, page("<pre>\n" + entryLine("a.txt", "a.txt") + "\n</pre>\n\n"));
  EXPECT_FALSE(a.header.Has("Last-Modified"));
  EXPECT_FALSE(a.header.Has("Content-Length"));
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
  EXPECT_TRUE(a.header.Has("Set-Cookie"));
}

// A directory that may be read but not searched: its index page cannot be
// examined, so it is a page, whose listing cannot be made either.
TEST(Handler, UnsearchableDirectoryIsAPage) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop root";
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("locked"));
  ASSERT_TRUE(root.WriteFile("locked/index.html", "hidden"));
  ASSERT_EQ(::chmod(root.Abs("locked").c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  Answer a = serve(root, "/locked/");
  base::FlushLog();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, page("Error reading directory\n\n"));
}

TEST(Handler, RelativeRootFollowsTheWorkingDirectory) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("music"));
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root.Path().c_str()), 0);
  httpd::Request r = requestFor("/music/");
  const Answer empty = serveRequest("", r);
  const Answer dot = serveRequest(".", r);
  const Answer missing = serveRequest("./nosuch", r);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(isPage(empty));
  EXPECT_TRUE(isPage(dot));
  EXPECT_EQ(missing.status, 404);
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
// only.
TEST(Handler, WorksOnTheRootItWasMadeFor) {
  httpd::testutil::TempDir root;
  httpd::testutil::TempDir elsewhere;
  ASSERT_TRUE(root.Ok() && elsewhere.Ok());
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
}

}  // namespace
}  // namespace tallowbin
