// A folder as a zip, from the real binary: the archive is read back by the
// readers people use (Info-ZIP's unzip, with -t and extraction compared byte
// for byte with the tree), and a download whose file shrinks half-way is cut
// short rather than ended as if whole.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "zip/testing/archive_readers.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::Response;
using zip::testing::Command;
using zip::testing::q;
using zip::testing::randomBytes;
using zip::testing::run;
using zip::testing::text;

class ZipDownloadTest : public ServerTest {
 protected:
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + target;
  }
  // download fetches target with curl into file and gives curl's status.
  Command download(const std::string& target, const std::string& file,
                   const std::string& extra = "") {
    return run("curl -sS -g --max-time 60 " + extra + " -o " + q(file) + " " + q(url(target)));
  }
  TempDir out_;
};

TEST_F(ZipDownloadTest, TreeReadsBackByteForByteWithoutWhatItLeavesOut) {
  TempDir outside;
  ASSERT_TRUE(outside.WriteFile("secret.txt", "not for the archive\n"));
  ASSERT_TRUE(Root().MakeDir("docs"));
  ASSERT_TRUE(Root().MakeDir("docs/empty"));
  ASSERT_TRUE(Root().MakeDir("docs/Grüße 日本"));
  ASSERT_TRUE(Root().MakeDir("docs/Grüße 日本/deeper"));
  ASSERT_TRUE(Root().WriteFile("docs/Grüße 日本/naïve café.txt", text(5000)));
  ASSERT_TRUE(Root().WriteFile("docs/Grüße 日本/deeper/a: b %41 \"q\" it's #1.txt", "x\n"));
  ASSERT_TRUE(Root().WriteFile("docs/empty-file", ""));
  ASSERT_TRUE(Root().WriteFile("docs/one-piece.txt", text(200 * 1024)));
  // Several pieces each, deflated in parallel and stored.
  ASSERT_TRUE(Root().WriteFile("docs/long.txt", text(3 * 1024 * 1024 + 17)));
  ASSERT_TRUE(Root().WriteFile("docs/noise.bin", randomBytes(2 * 1024 * 1024 + 5, 1)));
  ASSERT_TRUE(Root().WriteFile("docs/photo.jpg", randomBytes(70000, 2)));
  ASSERT_EQ(::chmod(Root().Abs("docs/one-piece.txt").c_str(), 0600), 0);
  // Left out: a link out of the root, a link to an ancestor, a FIFO and the
  // server's own files. Kept: a link that stays beneath the folder.
  ASSERT_TRUE(Root().Symlink(outside.Abs("secret.txt"), "docs/out-abs"));
  ASSERT_TRUE(Root().Symlink(
      "../../" + outside.Path().substr(outside.Path().rfind('/') + 1) + "/secret.txt",
      "docs/out-rel"));
  ASSERT_TRUE(Root().Symlink("..", "docs/Grüße 日本/up"));
  ASSERT_TRUE(Root().Symlink("long.txt", "docs/in-link.txt"));
  ASSERT_EQ(::mkfifo(Root().Abs("docs/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(Root().WriteFile("docs/.tallowbin-key", "key"));
  ASSERT_TRUE(Root().WriteFile("docs/.tallowbin-upload-abcdef123456", "half"));

  const std::string zipFile = out_.Abs("docs.zip");
  Command got = download("/docs/?download=zip", zipFile, "-D " + q(out_.Abs("head")));
  ASSERT_EQ(got.status, 0) << got.output;
  const std::string head = out_.ReadFile("head");
  EXPECT_NE(head.find("Content-Type: application/zip"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"docs.zip\""), std::string::npos)
      << head;
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;

  Command test = run("unzip -t " + q(zipFile));
  EXPECT_EQ(test.status, 0) << test.output;
  Command x = run("unzip -q " + q(zipFile) + " -d " + q(out_.Abs("x")));
  ASSERT_EQ(x.status, 0) << x.output;
  // diff follows the kept link, so in-link.txt is compared with long.txt.
  Command diff = run("diff -r -x out-abs -x out-rel -x up -x fifo -x '.tallowbin-*' " +
                     q(Root().Abs("docs")) + " " + q(out_.Abs("x/docs")));
  EXPECT_EQ(diff.status, 0) << diff.output;
  for (const char* gone : {"docs/out-abs", "docs/out-rel", "docs/Grüße 日本/up", "docs/fifo",
                           "docs/.tallowbin-key", "docs/.tallowbin-upload-abcdef123456"}) {
    EXPECT_FALSE(out_.Has(std::string("x/") + gone)) << gone;
  }
  struct stat st {};
  ASSERT_EQ(::stat(out_.Abs("x/docs/empty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat(out_.Abs("x/docs/one-piece.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Text is deflated, noise and pictures stored.
  Command listing = run("unzip -v " + q(zipFile));
  for (const char* line : {"Defl:N.*docs/long.txt", "Stored.*docs/noise.bin",
                           "Stored.*docs/photo.jpg", "Defl:N.*docs/one-piece.txt"}) {
    EXPECT_EQ(run("unzip -v " + q(zipFile) + " | grep -q " + q(line)).status, 0) << line << "\n"
                                                                                 << listing.output;
  }
  EXPECT_FALSE(Server().WaitForStderr("left out")) << Server().Stderr();
}

TEST_F(ZipDownloadTest, NamesHeadsEmptyFoldersAndWhatGoesElsewhere) {
  ASSERT_TRUE(Root().MakeDir("Grüße"));
  ASSERT_TRUE(Root().MakeDir("empty"));
  ASSERT_TRUE(Root().WriteFile("file.txt", "plain\n"));
  ASSERT_TRUE(Root().MakeDir(".tallowbin-upload-abcdef123456"));

  Response r = Get("/Gr%C3%BC%C3%9Fe/?download=zip");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Disposition"),
            "attachment; filename=\"Gr____e.zip\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.zip");

  // An empty folder is an archive of its one directory entry.
  Command got = download("/empty/?download=zip", out_.Abs("empty.zip"));
  ASSERT_EQ(got.status, 0) << got.output;
  Command list = run("unzip -Z1 " + q(out_.Abs("empty.zip")));
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_EQ(list.output, "empty/\n");

  // The root has no name of its own in the URL.
  got = download("/?download=zip&x=1", out_.Abs("root.zip"), "-D " + q(out_.Abs("head")));
  ASSERT_EQ(got.status, 0) << got.output;
  EXPECT_NE(out_.ReadFile("head").find("filename=\"files.zip\""), std::string::npos);
  EXPECT_EQ(run("unzip -t " + q(out_.Abs("root.zip"))).status, 0);

  // The archive compresses its own entries: never gzip over it.
  Response gz = RoundTrip(
      "GET /empty/?download=zip HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(gz.status, 200);
  EXPECT_FALSE(gz.header.Has("Content-Encoding"));
  EXPECT_TRUE(gz.body.starts_with("PK\x03\x04")) << gz.body.substr(0, 20);

  // A HEAD gets the GET answer's head, and no body.
  Response head = RoundTrip("HEAD /empty/?download=zip HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(head.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.body, "");

  struct Case {
    const char* what;
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"no slash: the file server's redirect, query kept", "/empty?download=zip", 301,
       "empty/?download=zip"},
      {"a file is served as a file", "/file.txt?download=zip", 200, ""},
      {"nothing there", "/none/?download=zip", 404, ""},
      {"another value", "/empty/?download=tar", 200, ""},
      {"a folder under a name of the server's own", "/.tallowbin-upload-abcdef123456/?download=zip",
       404, ""},
  };
  for (const Case& c : cases) {
    Response resp = Get(c.target);
    EXPECT_EQ(resp.status, c.status) << c.what;
    EXPECT_NE(resp.header.Get("Content-Type"), "application/zip") << c.what;
    if (!c.location.empty()) {
      EXPECT_EQ(resp.header.Get("Location"), c.location) << c.what;
    }
  }
}

// The file shrinks while the client is still at its first bytes: the pieces
// read later find it short, and the response ends without its last chunk.
TEST_F(ZipDownloadTest, FileShrinkingHalfWayCutsTheDownloadShort) {
  ASSERT_TRUE(Root().MakeDir("big"));
  ASSERT_TRUE(Root().WriteFile("big/noise.bin", randomBytes(64u << 20, 3)));
  const std::string zipFile = out_.Abs("big.zip");
  std::thread shrink([&] {
    for (int i = 0; i < 200 && !out_.Has("big.zip"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::truncate(Root().Abs("big/noise.bin").c_str(), 1 << 20), 0);
  });
  Command got = download("/big/?download=zip", zipFile, "--limit-rate 4M");
  shrink.join();
  EXPECT_NE(got.status, 0) << "a whole-looking archive of a file that shrank";
  EXPECT_NE(run("unzip -t " + q(zipFile)).status, 0);
  EXPECT_FALSE(Server().WaitForStderr("cut short")) << Server().Stderr();
}

}  // namespace
}  // namespace tallowbin::e2e
