// Whole-chain requests to the real binary: files, directory pages, the
// redirects of unclean paths, ranges and conditional requests.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "tallowbin/expected_page.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::Response;

using tallowbin::testing::kHeadAndForm;
using tallowbin::testing::kUpButton;

std::string entryLine(const std::string& target, const std::string& name) {
  return tallowbin::testing::entryLine(target, name) + "\n";
}

class ChainTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(Root().MakeDir("music"));
    ASSERT_TRUE(Root().WriteFile("music/notes.txt", "0123456789"));
    ASSERT_TRUE(Root().MakeDir("music/sub"));
  }
};

TEST_F(ChainTest, DirectoryPage) {
  Response resp = Get("/music/");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(resp.body, std::string(kHeadAndForm) + std::string(kUpButton) + "<pre>\n" +
                           entryLine("notes.txt", "notes.txt") + entryLine("sub/", "sub/") +
                           "</pre>\n\n");
}

// A page served without its slash would resolve its links and its upload
// form one level up; the file server's redirect reaches the client instead.
TEST_F(ChainTest, DirectoryWithoutSlashIsRedirectedToThePage) {
  ASSERT_EQ(::symlink("sub", Root().Abs("music/link").c_str()), 0);
  ASSERT_TRUE(Root().MakeDir("music/named"));
  ASSERT_TRUE(Root().MakeDir("music/named/index.html"));
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/music", "music/"},
      {"/music?q=1", "music/?q=1"},
      {"/music/link", "link/"},  // listed without a slash
      {"/music/named/index.html", "./"},
  };
  for (const Case& c : cases) {
    for (std::string gzip : {"", "Accept-Encoding: gzip\r\n"}) {
      Response resp = RoundTrip("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n" + gzip +
                                "Connection: close\r\n\r\n");
      EXPECT_EQ(resp.status, 301) << c.target << gzip;
      EXPECT_EQ(resp.header.Get("Location"), c.location) << c.target << gzip;
      EXPECT_EQ(resp.body.find("<form"), std::string::npos) << c.target << gzip;
    }
  }
  // Where the redirect leads, the page has its entries.
  Response resp = Get("/music/link/");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, std::string(kHeadAndForm) + std::string(kUpButton) + "<pre>\n</pre>\n\n");
}

// The page carries no Last-Modified, so no date a client sends is about it:
// it is answered whole, never as a page without entries.
TEST_F(ChainTest, DirectoryPageIgnoresIfModifiedSince) {
  Response resp = RoundTrip(
      "GET /music/ HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, Get("/music/").body);
  EXPECT_NE(resp.body.find("notes.txt"), std::string::npos);
}

// Only a regular file named index.html is an index page: a directory or a
// FIFO of that name leaves its parent its own page, whole and decorated.
TEST_F(ChainTest, NoIndexPageButAFileNamedIndexHtml) {
  ASSERT_TRUE(Root().MakeDir("music/index.html"));
  ASSERT_TRUE(Root().MakeDir("piped"));
  ASSERT_EQ(::mkfifo(Root().Abs("piped/index.html").c_str(), 0644), 0);
  Response resp = Get("/music/");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, std::string(kHeadAndForm) + std::string(kUpButton) + "<pre>\n" +
                           entryLine("index.html/", "index.html/") +
                           entryLine("notes.txt", "notes.txt") + entryLine("sub/", "sub/") +
                           "</pre>\n\n");
  resp = Get("/piped/");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, std::string(kHeadAndForm) + std::string(kUpButton) + "<pre>\n" +
                           entryLine("index.html", "index.html") + "</pre>\n\n");
}

// What is no file gets the file server's plain text, never an empty 200; a
// failure that is the server's own is a 500 whose cause is in the log.
TEST_F(ChainTest, OddFilesAndFailuresAnswerPlainText) {
  ASSERT_EQ(::mkfifo(Root().Abs("music/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", Root().Abs("music/zero").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/status", Root().Abs("music/status").c_str()), 0);
  ASSERT_EQ(::symlink("loop", Root().Abs("music/loop").c_str()), 0);
  struct Case {
    std::string target;
    int status;
    const char* body;
  } cases[] = {
      {"/music/fifo", 404, "404 page not found\n"},
      {"/music/zero", 404, "404 page not found\n"},
      {"/music/status", 404, "404 page not found\n"},
      {"/music/loop", 403, "403 Forbidden\n"},
      {"/music/" + std::string(300, 'n'), 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Response resp = Get(c.target);
    EXPECT_EQ(resp.status, c.status) << c.target;
    EXPECT_EQ(resp.body, c.body) << c.target;
    EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
  }

  // A write lease held here makes the server's open fail with EAGAIN, which
  // no client causes.
  ASSERT_TRUE(Root().WriteFile("music/leased.txt", "x"));
  ::signal(SIGIO, SIG_IGN);  // the server's open asks the holder to let go
  const int fd = ::open(Root().Abs("music/leased.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  Response resp = Get("/music/leased.txt");
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "500 Internal Server Error\n");
  EXPECT_FALSE(Server().WaitForStderr("http: serving " + Root().Abs("music/leased.txt") +
                                      ": resource temporarily unavailable"))
      << Server().Stderr();
}

TEST_F(ChainTest, File) {
  Response resp = Get("/music/notes.txt");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.header.Get("Content-Length"), "10");
  EXPECT_EQ(resp.body, "0123456789");

  ASSERT_TRUE(Root().WriteFile("music/song.MP3", "ID3"));
  resp = Get("/music/song.MP3");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Values("Content-Type").size(), 1u);
  EXPECT_EQ(resp.header.Get("Content-Type"), "audio/mpeg");
}

TEST_F(ChainTest, UncleanPathsAreRedirected) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/a/../music/", "/music/"},
      {"/music//notes.txt", "/music/notes.txt"},
      {"/music/./sub/?q=1", "/music/sub/?q=1"},
  };
  for (const Case& c : cases) {
    Response resp = RoundTrip("GET " + c.target +
                              " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n"
                              "Connection: close\r\n\r\n");
    EXPECT_EQ(resp.status, 301) << c.target;
    EXPECT_EQ(resp.header.Get("Location"), c.location) << c.target;
    EXPECT_FALSE(resp.header.Has("Content-Encoding")) << c.target;
  }
}

TEST_F(ChainTest, RangeAndNotModified) {
  Response range = RoundTrip(
      "GET /music/notes.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=2-4\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.header.Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(range.body, "234");

  Response first = Get("/music/notes.txt");
  std::string modified(first.header.Get("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  Response again =
      RoundTrip("GET /music/notes.txt HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " + modified +
                "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

TEST_F(ChainTest, ClientLeavingMidDownloadCostsOnlyItsConnection) {
  ASSERT_TRUE(Root().WriteFile("big.bin", std::string(4 << 20, 'x')));
  {
    httpd::testutil::TestClient client;
    ASSERT_FALSE(client.Connect(Port()));
    ASSERT_FALSE(client.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Half-close first, then reset: a write to a connection reset in that
    // state fails with EPIPE, which would raise SIGPIPE.
    client.ShutdownWrite();
    linger hard{1, 0};
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.Close();
  }
  Response resp = Get("/music/notes.txt");
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(Server().Running());
}

}  // namespace
}  // namespace tallowbin::e2e
