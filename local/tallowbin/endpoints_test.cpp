#include "tallowbin/endpoints.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/response_recorder.h"
#include "httpd/testing/multipart_body.h"
#include "httpd/testing/piece_body_reader.h"
#include "httpd/testing/temp_dir.h"
#include "tallowbin/handler.h"

namespace tallowbin {
namespace {

httpd::Request requestFor(std::string path, std::string method = "GET") {
  httpd::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  return r;
}

TEST(Endpoints, HeadAndFormBytes) {
  httpd::ResponseRecorder head, form;
  writeMeta(head);
  writeForm(form);
  EXPECT_EQ(head.Body().size(), 145u);
  EXPECT_EQ(form.Body().size(), 195u);
  EXPECT_TRUE(head.Body().starts_with("\n      <head>\n")) << head.Body();
  EXPECT_TRUE(head.Body().ends_with("\n      </head>\n   ")) << head.Body();
  EXPECT_NE(form.Body().find(" action=\"./__upload__\" "), std::string::npos) << form.Body();
  EXPECT_TRUE(form.Body().ends_with("\n      </form>\n   ")) << form.Body();
}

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
  int innerCalls = 0;
  httpd::Handler Inner() {
    return [this](httpd::ResponseWriter& w, httpd::Request&) {
      ++innerCalls;
      w.Write("inner");
    };
  }
};

TEST(Endpoints, OtherRequestsGetTheirMediaTypeAndGoOn) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  for (std::string path : {"/music/__Upload__", "/music/x__upload__", "/a.mp4"}) {
    Probe probe;
    httpd::ResponseRecorder w;
    httpd::Request r = requestFor(path, "POST");
    endpoints(probe.Inner(), std::make_shared<const RootDir>(root.Path()))(w, r);
    EXPECT_EQ(probe.innerCalls, 1) << path;
    EXPECT_EQ(w.Body(), "inner") << path;
  }
  Probe probe;
  httpd::ResponseRecorder w;
  httpd::Request r = requestFor("/a.mp4");
  endpoints(probe.Inner(), std::make_shared<const RootDir>(root.Path()))(w, r);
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
    httpd::Request r = requestFor(c.path, c.body.empty() ? "GET" : "POST");
    httpd::PieceBodyReader body(c.body);
    r.body = &body;
    if (!c.body.empty()) r.header.Set("Content-Type", httpd::testutil::FormContentType(kBoundary));
    ::testing::internal::CaptureStderr();
    endpoints(probe.Inner(), std::make_shared<const RootDir>(root.Path()))(w, r);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(probe.innerCalls, 0);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.text);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.SentHeader().Has("Location"));
    EXPECT_EQ(w.Body().find(root.Path()), std::string::npos);
    EXPECT_NE(log.find(" failed from "), std::string::npos) << log;
    EXPECT_NE(log.find(" in \"" + root.Path()), std::string::npos) << log;
  }
}

TEST(Endpoints, OperationOnADirectoryPageFollowsTheHead) {
  httpd::testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  // A directory named __upload__ makes the upload request a directory page too.
  ASSERT_TRUE(root.MakeDir("__upload__"));
  httpd::ResponseRecorder head;
  writeMeta(head);
  writeForm(head);
  Probe probe;
  httpd::ResponseRecorder w;
  httpd::Request r = requestFor("/__upload__/");
  endpoints(probe.Inner(), std::make_shared<const RootDir>(root.Path()))(w, r);
  EXPECT_EQ(probe.innerCalls, 0);
  EXPECT_TRUE(w.Body().starts_with(head.Body())) << w.Body();
  EXPECT_GT(w.Body().size(), head.Body().size() + 1);
}

}  // namespace
}  // namespace tallowbin
