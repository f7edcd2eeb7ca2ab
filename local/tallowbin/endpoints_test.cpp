/*
 * Tests the layer that picks uploads and deletes out of the request stream by the last path
 * element. Most tests build it over a temporary directory with a Probe as the inner handler, send
 * one request, and then look at three things: whether the Probe was called, what was answered, and
 * what is left on disk. The layer and the tests share testKey, so a test can make the cookie that
 * the layer expects. The last test runs the full chain from handler instead.
 */
#include "tallowbin/endpoints.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "httpd/http/response_recorder.h"
#include "httpd/testing/multipart_body.h"
#include "httpd/testing/piece_body_reader.h"
#include "httpd/testing/temp_dir.h"
#include "httpd/testing/tree_listing.h"
#include "tallowbin/handler.h"

namespace tallowbin {
namespace {

// Sets no header, so the request looks like a plain client's and passes the check for deliberate
// requests unless a test adds something. The target is copied from r.path and not from the
// parameter, which has been moved from by then.
httpd::Request requestFor(std::string path, std::string method = "GET") {
  httpd::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  return r;
}

// Slashes at the end don't count, so "/__delete__//" still ends in the marker. Case does count, as
// does the whole element: "x__upload__" and "__upload__.txt" are ordinary names, and so is a
// marker with another element after it.
TEST(Endpoints, MarkersOnTheLastElement) {
  struct Case {
    std::string path;
    bool upload, del;
  } cases[] = {
      {"/music/__upload__", true, false},
      {"/music/__upload__/", true, false},
      {"/__upload__", true, false},
      {"/music/__Upload__", false, false},
      {"/music/__upload__.txt", false, false},
      {"/music/x__upload__", false, false},
      {"/__upload__/music", false, false},
      {"/music/a/__delete__", false, true},
      {"/__delete__//", false, true},
      {"/", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    httpd::Request r = requestFor(c.path);
    EXPECT_EQ(isUploaded(r), c.upload) << c.path;
    EXPECT_EQ(isDeleted(r), c.del) << c.path;
  }
}

// Records which way a request went through endpoints.
struct Probe {
  // Stays 0 when the layer answered the request itself.
  int innerCalls = 0;
  httpd::Handler Inner() {
    // The handler holds a pointer to this Probe, so the Probe must outlive it; the tests declare
    // it in the scope in which they call the handler.
    return [this](httpd::ResponseWriter& w, httpd::Request&) {
      ++innerCalls;
      w.Write("inner");
    };
  }
};

// Used for the layer's cookie and for the one a test sends as a browser; equal keys make the two
// match.
PageCookie::Key testKey() {
  PageCookie::Key key;
  key.fill(7);
  return key;
}

// endpointsOf is the layer over probe for root, with the cookie of testKey.
httpd::Handler endpointsOf(Probe& probe, const httpd::testutil::TempDir& root) {
  return endpoints(probe.Inner(), std::make_shared<const RootDir>(root.Path()),
                   std::make_shared<const PageCookie>(testKey()));
}

TEST(Endpoints, OtherRequestsGetTheirMediaTypeAndGoOn) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  // Two near misses of the marker and a media file, sent as POST: the method alone must not turn a
  // request into an upload.
  for (std::string path : {"/music/__Upload__", "/music/x__upload__", "/a.mp4"}) {
    Probe probe;
    httpd::ResponseRecorder w;
    httpd::Request r = requestFor(path, "POST");
    endpointsOf(probe, root)(w, r);
    EXPECT_EQ(probe.innerCalls, 1) << path;
    EXPECT_EQ(w.Body(), "inner") << path;
  }
  Probe probe;
  httpd::ResponseRecorder w;
  httpd::Request r = requestFor("/a.mp4");
  endpointsOf(probe, root)(w, r);
  // The Probe sets no Content-Type, so this one was set by the layer before it passed the request
  // on.
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "video/mp4");
}

// A failure answers with the status that says what happened and its text as
// plain text, which names the URL path and never where the root lies; the log
// line names the file system path too.
TEST(Endpoints, FailedOperationAnswersWithItsStatusAndText) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("music"));
  ASSERT_TRUE(root.WriteFile("music/old.txt", "old"));
  constexpr char kBoundary[] = "b0undary";
  // Builds a multipart body with a single file of the given name, whose content is "x".
  auto form = [&](const std::string& filename) {
    return httpd::testutil::FormBody(kBoundary, filename, "x");
  };
  struct Case {
    std::string path, body;  // body "": no form at all
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/music/__upload__", "", 400, "request Content-Type isn't multipart/form-data\n"},
      {"/music/__upload__", form("old.txt"), 409, "/music/old.txt: already exists\n"},
      {"/music/__upload__", form("a/.."), 400, "invalid file name \"a/..\"\n"},
      {"/nosuch/__upload__", form("a.txt"), 404, "open /nosuch/a.txt: no such file or directory\n"},
      {"/music/missing/__delete__", "", 404, "lstat /music/missing: no such file or directory\n"},
      {"/__delete__", "", 403, "refusing to delete the root directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.text);
    Probe probe;
    httpd::ResponseRecorder w;
    // A row without a body goes out as GET. On the upload path it still reaches the upload, as the
    // method is not what stops it, and fails there for want of a form with 400.
    httpd::Request r = requestFor(c.path, c.body.empty() ? "GET" : "POST");
    // The request keeps only a pointer to the reader, so the reader has to live until the handler
    // has returned.
    httpd::PieceBodyReader body(c.body);
    r.body = &body;
    if (!c.body.empty()) r.header.Set("Content-Type", httpd::testutil::FormContentType(kBoundary));
    ::testing::internal::CaptureStderr();
    endpointsOf(probe, root)(w, r);
    // Must run while stderr is still captured; a line written out later would be missing from log.
    base::FlushLog();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(probe.innerCalls, 0);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.text);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    // A successful delete answers with 303, as a later test shows; a failure must not send the
    // client elsewhere.
    EXPECT_FALSE(w.SentHeader().Has("Location"));
    // The client may see the URL path only. The log check below is the reverse: there the path on
    // disk has to appear.
    EXPECT_EQ(w.Body().find(root.Path()), std::string::npos);
    EXPECT_NE(log.find(" failed from "), std::string::npos) << log;
    EXPECT_NE(log.find(" in \"" + root.Path()), std::string::npos) << log;
  }
}

// A marker that is itself the name of an entry (made by a shell, or before
// uploads refused such names) is not an operation: every plain link to that
// entry would run it, with no confirmation. Refused with a status of its own,
// never with a page around it.
TEST(Endpoints, MarkerNamingAnEntryIsRefused) {
  // Covers a marker that exists as a file, a directory and a symbolic link, reached by a click or
  // by a posted form. The last row is the one way through: deleting such an entry with its own
  // button.
  struct Case {
    const char* what;
    std::string method, path;
    int status;  // 409, or the operation's answer
  } cases[] = {
      {"a file named __delete__, clicked", "GET", "/photos/__delete__", 409},
      {"a directory named __delete__, opened", "GET", "/photos/sub/__delete__/", 409},
      {"a link named __delete__", "GET", "/photos/link/__delete__", 409},
      {"a file named __upload__, clicked", "GET", "/photos/__upload__", 409},
      {"a form posted to a file named __upload__", "POST", "/photos/__upload__", 409},
      {"a directory named __upload__, opened", "GET", "/__upload__/", 409},
      {"the delete button of the file __delete__", "GET", "/photos/__delete__/__delete__", 303},
  };
  for (const Case& c : cases) {
    // A new tree for each row, because the last row really deletes a file and would change what
    // later rows find.
    httpd::testutil::TempDir root;
    ASSERT_TRUE(root.Ok());
    // The link points to a name that doesn't exist. The layer looks with lstat, which sees the
    // link itself; following it would find nothing, and the operation would run.
    ASSERT_TRUE(root.MakeDir("photos") && root.WriteFile("photos/a.jpg", "a") &&
                root.WriteFile("photos/__delete__", "x") &&
                root.WriteFile("photos/__upload__", "y") && root.MakeDir("photos/sub") &&
                root.MakeDir("photos/sub/__delete__") && root.MakeDir("photos/link") &&
                root.Symlink("nowhere", "photos/link/__delete__") && root.MakeDir("__upload__"));
    // Taken before the request, so a refused one can be shown to have changed nothing in the whole
    // tree.
    const auto before = httpd::testutil::ListTree(root.Path());
    Probe probe;
    httpd::ResponseRecorder w;
    httpd::Request r = requestFor(c.path, c.method);
    endpointsOf(probe, root)(w, r);
    EXPECT_EQ(probe.innerCalls, 0) << c.what;
    EXPECT_EQ(w.Status(), c.status) << c.what << ": " << w.Body();
    // In "/photos/__delete__/__delete__" the first marker is a plain file, so nothing can exist
    // below it. The last marker therefore names no entry and the delete runs on the file, leaving
    // its neighbour a.jpg alone.
    if (c.status != 409) {
      EXPECT_FALSE(root.Has("photos/__delete__")) << c.what;
      EXPECT_TRUE(root.Has("photos/a.jpg")) << c.what;
      continue;
    }
    EXPECT_EQ(httpd::testutil::ListTree(root.Path()), before) << c.what;
    const std::string& body = w.Body();
    // The first line feed is the last byte, so the answer is a single line.
    EXPECT_EQ(body.find('\n'), body.size() - 1) << c.what << ": " << body;
    EXPECT_NE(body.find("an entry named __"), std::string::npos) << c.what << ": " << body;
    // Neither the page's head nor its cookie may come with the refusal: a client must not take it
    // for a directory page.
    EXPECT_EQ(body.find("<head>"), std::string::npos) << c.what;
    EXPECT_FALSE(w.SentHeader().Has("Set-Cookie")) << c.what;
  }
}

// Runs the cookie rule through the layer down to the disk, where the table in
// deliberate_request_test.cpp checks the decision alone.
TEST(Endpoints, BrowserDeletesShowThePageCookie) {
  // A separate object made from testKey, equal to the one endpointsOf gives the layer.
  const PageCookie cookie(testKey());
  struct Case {
    const char* what;
    std::string userAgent, cookie;
    bool deletes;
  } cases[] = {
      {"a browser with the page's cookie", "Mozilla/5.0 (X11)",
       cookie.Name() + "=" + cookie.Value(), true},
      {"a browser without it", "Mozilla/5.0 (X11)", "", false},
      {"curl", "curl/7.88.1", "", true},
  };
  for (const Case& c : cases) {
    httpd::testutil::TempDir root;
    ASSERT_TRUE(root.Ok());
    ASSERT_TRUE(root.WriteFile("a.txt", "a"));
    Probe probe;
    httpd::ResponseRecorder w;
    httpd::Request r = requestFor("/a.txt/__delete__");
    r.header.Add("User-Agent", c.userAgent);
    // An empty string means no Cookie field at all, not a field with an empty value.
    if (!c.cookie.empty()) r.header.Add("Cookie", c.cookie);
    endpointsOf(probe, root)(w, r);
    EXPECT_EQ(w.Status(), c.deletes ? 303 : 403) << c.what << ": " << w.Body();
    // Status and disk must agree: 303 with the file gone, or 403 with the file still there.
    EXPECT_EQ(root.Has("a.txt"), !c.deletes) << c.what;
  }
}

// The page key is hidden as an upload's temporary file is: no request reads,
// lists or deletes it.
TEST(Endpoints, PageKeyIsNoEntry) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  // The content is one repeated letter, so a piece of it is easy to find in an answer.
  ASSERT_TRUE(root.WriteFile(".tallowbin-key", std::string(32, 'k')));
  // Needs the whole chain, because reading a file and listing a directory are answered by the
  // handler behind endpoints, which is a Probe in the other tests.
  const httpd::Handler chain = handler(root.Path());
  for (std::string path : {"/.tallowbin-key", "/.tallowbin-key/__delete__", "/"}) {
    httpd::ResponseRecorder w;
    httpd::Request r = requestFor(path);
    chain(w, r);
    // 303 is the answer to a delete that was carried out.
    EXPECT_NE(w.Status(), 303) << path;
    EXPECT_EQ(w.Body().find("kkkk"), std::string::npos) << path << ": " << w.Body();
    if (path == "/") {
      EXPECT_EQ(w.Body().find("tallowbin-key"), std::string::npos) << w.Body();
    }
  }
  // The key file must also be unchanged at the end, neither deleted nor written anew by the chain.
  EXPECT_EQ(root.ReadFile(".tallowbin-key"), std::string(32, 'k'));
}

}  // namespace
}  // namespace tallowbin
