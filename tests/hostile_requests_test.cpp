// Hostile requests against the real binary: every one gets a clean answer or
// the documented one, the server keeps serving, nothing outside the root
// changes, and no response header carries raw request bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/testing/multipart_body.h"
#include "httpd/testing/tree_listing.h"
#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::Response;
using httpd::testutil::TestClient;
using namespace std::string_literals;

constexpr int kClientTimeoutMs = 5000;
constexpr std::string_view kBoundary = "hostileBoundary";

std::string uploadRequest(const std::string& target, const std::string& filename,
                          const std::string& content) {
  const std::string body = httpd::testutil::FormBody(kBoundary, filename, content);
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
         "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n";
}

// Every entry under dir but those under skip, with what it holds, so that any
// change shows.
std::vector<std::string> snapshot(const std::string& dir, const std::string& skip) {
  const std::string skipped = std::filesystem::relative(skip, dir).string() + "/";
  std::vector<std::string> out;
  for (std::string& line : httpd::testutil::ListTree(dir, httpd::testutil::TreeDetail::kContents))
    if (!line.starts_with(skipped)) out.push_back(std::move(line));
  return out;
}

// A server whose root lies inside a sandbox directory with neighbours of its
// own, so that a request reaching outside the root changes something visible.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sandbox_.Path().empty());
    root_ = sandbox_.Abs("root");
    ASSERT_TRUE(sandbox_.MakeDir("root"));
    ASSERT_TRUE(sandbox_.WriteFile("secret.txt", "secret\n"));
    ASSERT_TRUE(sandbox_.MakeDir("outside"));
    ASSERT_TRUE(sandbox_.WriteFile("outside/keep", "keep\n"));
    ASSERT_TRUE(sandbox_.WriteFile("root/file.txt", "hello\n"));
    ASSERT_TRUE(sandbox_.MakeDir("root/docs"));
    // A directory whose name would split a header if echoed raw into Location.
    ASSERT_TRUE(sandbox_.MakeDir("root/a\r\nX-Injected: yes"));
    ASSERT_TRUE(sandbox_.MakeDir("root/b\r\nX-Injected: yes"));
    ASSERT_TRUE(sandbox_.WriteFile("root/b\r\nX-Injected: yes/index.html", "index\n"));
    ASSERT_TRUE(sandbox_.WriteFile("root/f\r\nX-Injected: yes", "f\n"));
    // A directory named like the upload marker: /page/__upload__/ is refused.
    ASSERT_TRUE(sandbox_.MakeDir("root/page"));
    ASSERT_TRUE(sandbox_.MakeDir("root/page/__upload__"));
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      ASSERT_NE(port_, 0);
      const std::string p = std::to_string(port_);
      base::Error err = server_.Start({.args = {"-p", p, "-d", root_}});
      ASSERT_FALSE(err) << err.Text();
      err = server_.WaitForStderr("on HTTP port: " + p + "\n");
      ASSERT_FALSE(err) << err.Text();
      if (!server_.WaitListening(port_)) {
        outside_ = snapshot(sandbox_.Path(), root_);
        return;
      }
      server_.Stop();
    }
    FAIL() << "the server could not listen: " << server_.Stderr();
  }

  // Sends raw (ignoring a send that fails because the server already answered
  // and closed) and reads one answer.
  base::Error exchange(const std::string& raw, Response& resp, TestClient& c) {
    c.SetTimeoutMs(kClientTimeoutMs);
    if (auto err = c.Connect(port_)) return err;
    (void)c.Send(raw);
    return c.ReadResponse(resp, raw.rfind("HEAD ", 0) == 0);
  }

  // What must hold after any request, however hostile.
  void expectUnharmed() {
    EXPECT_TRUE(server_.Running()) << server_.Stderr();
    Response resp;
    base::Error err = httpd::testutil::Get(port_, "/file.txt", resp);
    ASSERT_FALSE(err) << "the server no longer answers: " << err.Text();
    EXPECT_EQ(resp.body, "hello\n");
    EXPECT_EQ(snapshot(sandbox_.Path(), root_), outside_) << "something outside the root changed";
  }

  const std::string& root() const { return root_; }
  // unfinishedHeads runs 1000 slow clients that each send start, then lines
  // that never end the head (or trailer) they are in.
  void unfinishedHeads(const std::string& start);
  std::uint16_t port() const { return port_; }
  Process& server() { return server_; }

 private:
  TempDir sandbox_;
  std::string root_;
  Process server_;
  std::uint16_t port_ = 0;
  std::vector<std::string> outside_;
};

// Header fields of an answer must be built from clean bytes only.
void expectCleanHeader(const Response& resp) {
  EXPECT_FALSE(resp.header.Has("X-Injected")) << "a request split the response head";
  for (const auto& [name, value] : resp.header.Fields()) {
    for (unsigned char ch : value) {
      EXPECT_TRUE(ch == '\t' || (ch >= 0x20 && ch < 0x7f))
          << name << " carries the byte " << int(ch) << ": " << value;
    }
  }
  std::string_view loc = resp.header.Get("Location");
  EXPECT_FALSE(loc.substr(0, 2) == "//" || loc.substr(0, 2) == "/\\" ||
               loc.find("://") != std::string_view::npos)
      << "a redirect off this server: " << loc;
}

TEST_F(HostileTest, EveryHostileRequestGetsACleanAnswer) {
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool closes;                // the server must close the connection after answering
    std::string location = {};  // expected Location, when one is set
    std::string bodyHas = {};   // a text the body must hold
  };
  const std::string bigField = "X-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n";
  std::string manyFields;
  for (int i = 0; i < 100000; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  std::string thousandsOfFields;
  for (int i = 0; i < 5000; ++i) thousandsOfFields += "X-" + std::to_string(i) + ": v\r\n";
  const std::string longName(300, 'n');
  std::string ranges = "Range: bytes=0-0";
  for (int i = 1; i < 100000; ++i) ranges += ",0-0";
  const std::string post = "POST /file.txt HTTP/1.1\r\nHost: x\r\n";

  const std::vector<Case> cases = {
      // Request lines.
      {"no version", "GET /\r\n\r\n", 400, true},
      {"garbage", "GARBAGE\r\n\r\n", 400, true},
      {"unknown major version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, true},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"control byte in the method", "G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"blank in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400, true},
      {"field without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400, true},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, true},
      {"authority form", "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      // Framing that a proxy in front could read differently.
      {"length and chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", 400, true},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400, true},
      {"no Host in HTTP/1.1", "GET /file.txt HTTP/1.1\r\n\r\n", 400, true},
      {"two Hosts", "GET /file.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"unknown transfer coding", post + "Transfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       400, true},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400, true},
      // HTTP/1.0 has no chunked coding (RFC 9112, section 6.1).
      {"chunked in HTTP/1.0",
       "POST /file.txt HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400, true},
      {"chunk size beyond 64 bits",
       post + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n",
       200, true, "", "hello\n"},
      {"upload with a chunk size beyond 64 bits",
       "POST /__upload__ HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
           std::string(kBoundary) +
           "\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n",
       400, true},
      // Header blocks.
      {"one field over 1 MiB", "GET / HTTP/1.1\r\nHost: x\r\n" + bigField + "\r\n", 431, true},
      {"one field over 64 KiB", get("/file.txt", "X-Big: " + std::string(100000, 'a') + "\r\n"),
       431, true},
      {"100000 ranges", get("/file.txt", ranges + "\r\n"), 431, true},
      {"fields over 1 MiB in all", "GET / HTTP/1.1\r\nHost: x\r\n" + manyFields + "\r\n", 431,
       true},
      {"thousands of fields", get("/file.txt", thousandsOfFields), 200, true, "", "hello\n"},
      // Escapes and NUL bytes.
      {"bad escape", get("/%zz"), 400, true},
      {"cut escape", get("/%4"), 400, true},
      {"lone percent", get("/file.txt%"), 400, true},
      {"raw NUL in the target", "GET /file.txt\0x HTTP/1.1\r\nHost: x\r\n\r\n"s, 400, true},
      {"escaped NUL", get("/file.txt%00"), 400, true},
      {"escaped NUL in a directory", get("/docs%00/"), 400, true},
      {"raw NUL in a field", "GET / HTTP/1.1\r\nHost: x\0y\r\n\r\n"s, 400, true},
      // Absolute targets name a path on this server only.
      {"absolute form", get("http://127.0.0.1/file.txt"), 200, true, "", "hello\n"},
      {"absolute form of another host", get("http://evil.example/../secret.txt"), 301, true,
       "/secret.txt"},
      {"scheme-relative path", get("//evil.example/"), 301, true, "/evil.example/"},
      // Encoded dots and slashes cannot climb out of the root.
      {"encoded dots", get("/%2e%2e/secret.txt"), 301, true, "/secret.txt"},
      {"encoded slash", get("/..%2fsecret.txt"), 301, true, "/secret.txt"},
      {"encoded dots and slash", get("/%2E%2E%2Fsecret.txt"), 301, true, "/secret.txt"},
      {"deep encoded climb", get("/docs/%2e%2e%2f%2e%2e%2f%2e%2e%2fsecret.txt"), 301, true,
       "/secret.txt"},
      {"backslashes are plain bytes", get("/..%5csecret.txt"), 404, true},
      {"encoded climb to a delete", get("/..%2f..%2foutside%2fkeep%2f__delete__"), 301, true,
       "/outside/keep/__delete__"},
      {"encoded climb to an upload", uploadRequest("/%2e%2e/outside/__upload__", "x", "x"), 301,
       true, "/outside/__upload__"},
      // Names the file system refuses.
      {"file name over NAME_MAX", uploadRequest("/__upload__", longName, "x"), 400, true, "",
       ": file name too long\n"},
      // A directory named like the marker is refused before any page head,
      // so the name never reaches the answer.
      {"markup in a file name over NAME_MAX on a directory page",
       uploadRequest("/page/__upload__/", "<img src=x onerror=alert(1)>" + longName, "x"), 409,
       true, "", "refused: an entry named __upload__ is here"},
      {"file name over the part header limit",
       uploadRequest("/__upload__", std::string(100000, 'n'), "x"), 400, true, "", "multipart: "},
      // Line breaks in paths that come back in Location.
      {"CRLF in the redirect of an unclean path", get("/x/../%0d%0aX-Injected:%20yes"), 301, true,
       "/%0D%0AX-Injected:%20yes"},
      {"CRLF in the query of a redirect", get("/x/../file.txt?a=%0d%0aX-Injected:%201"), 301, true,
       "/file.txt?a=%0d%0aX-Injected:%201"},
      {"CRLF before index.html", get("/a%0d%0aX-Injected:%20yes/index.html"), 301, true, "./"},
      {"CRLF in a directory redirect", get("/b%0d%0aX-Injected:%20yes"), 301, true,
       "./b%0D%0AX-Injected:%20yes/"},
      {"CRLF in a file redirect", get("/f%0d%0aX-Injected:%20yes/"), 301, true,
       "../f%0D%0AX-Injected:%20yes"},
      {"CRLF in the upload redirect",
       uploadRequest("/a%0d%0aX-Injected:%20yes/__upload__", "crlf.txt", "x"), 303, true,
       "/a%0D%0AX-Injected:%20yes/"},
      {"CRLF in a delete error", get("/a%0d%0aX-Injected:%20yes/nosuch/__delete__"), 404, true, "",
       "no such file or directory\n"},
      {"non-ASCII in a redirect", get("/x/../\xc3\xbc"), 301, true, "/%C3%BC"},
      // An error text that echoes the path is never served as HTML.
      {"markup in a compressed error",
       get("/%3Cimg%20src=x%20onerror=alert(1)%3E/__delete__", "Accept-Encoding: gzip\r\n"), 404,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestClient client;
    Response resp;
    base::Error err = exchange(c.request, resp, client);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.status, c.status);
    expectCleanHeader(resp);
    if (resp.header.Get("Content-Encoding") != "gzip" && !c.bodyHas.empty()) {
      EXPECT_NE(resp.body.find(c.bodyHas), std::string::npos) << resp.body;
    }
    EXPECT_EQ(resp.header.Get("Location"), c.location);
    if (resp.header.Get("Content-Type").substr(0, 9) == "text/html") {
      EXPECT_EQ(resp.body.find("\r\nX-Injected"), std::string::npos) << resp.body;
      EXPECT_EQ(resp.body.find("<img"), std::string::npos) << resp.body;
    }
    if (resp.header.Get("Content-Encoding") == "gzip") {
      EXPECT_NE(resp.header.Get("Content-Type").substr(0, 9), "text/html")
          << "an error text under compression is served as HTML";
    }
    if (c.closes) {
      EXPECT_TRUE(client.ServerClosed());
    }
    expectUnharmed();
  }
  // The one upload that may succeed went into its own directory.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::exists(root() + "/a\r\nX-Injected: yes/crlf.txt", ec));
  EXPECT_FALSE(std::filesystem::exists(root() + "/" + longName, ec));
}

// Input that never ends where the parser waits for a delimiter must be cut off:
// the server answers or closes long before the client stops sending, and what
// it buffers meanwhile stays bounded.
TEST_F(HostileTest, EndlessInputIsCutOff) {
  struct Case {
    const char* what;
    std::string head;
    char filler;
  };
  const std::string upload =
      "POST /__upload__ HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "multipart/form-data; boundary=" +
      std::string(kBoundary) + "\r\n";
  const std::string post = "POST /file.txt HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"endless chunk size in an upload", upload + chunked, '1'},
      {"endless chunk size in an unread body", post + chunked, '1'},
      {"endless chunk extension", upload + chunked + "5;", 'e'},
      {"endless trailer field", upload + chunked + "0\r\nX-Trailer: ", 't'},
      {"endless header field", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ", 'h'},
      {"transfer coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n", 'g'},
  };
  constexpr std::size_t kGiveUp = 64u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const long rssBefore = ResidentKiB(server().Pid());
    TestClient client;
    client.SetTimeoutMs(kClientTimeoutMs);
    ASSERT_FALSE(client.Connect(port()));
    std::size_t sent = 0;
    std::thread sender([&] {
      if (client.Send(c.head)) return;
      const std::string block(64 * 1024, c.filler);
      while (sent < kGiveUp && !client.Send(block)) sent += block.size();
    });
    // Whatever the server answers (or nothing), it must end the connection.
    std::string answer;
    base::Error err = client.ReadUntilClose(answer);
    ::shutdown(client.Fd(), SHUT_RDWR);  // wakes a sender still blocked in send
    sender.join();
    EXPECT_FALSE(err) << err.Text() << "; sent " << sent << " bytes";
    EXPECT_LT(sent, kGiveUp) << "the server read everything";
    if (!answer.empty()) {  // a handler that wants no body may answer first
      EXPECT_EQ(answer.substr(0, 9), "HTTP/1.1 ") << answer.substr(0, 200);
      EXPECT_NE(answer.substr(9, 1), "5") << answer.substr(0, 200);
      EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos)
          << "filler passed for a second request: " << answer;
    }
    EXPECT_LT(ResidentKiB(server().Pid()) - rssBefore, 16 * 1024) << "kept what it read";
    expectUnharmed();
  }
}

// A chunk-size line with its extensions, and a trailer, are a client's text
// held until it ends, as a head is, and bounded as a head is: 64 KiB a line
// and 1 MiB in all; past either the answer is 431 at once, and up to them
// the body is read as usual.
TEST_F(HostileTest, ChunkLinesAndTrailersAreBoundedLikeHeadLines) {
  const std::string head = "POST /docs/__upload__ HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                           httpd::testutil::FormContentType(kBoundary) +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string form = httpd::testutil::FormBody(kBoundary, "chunked.txt", "chunked\n");
  std::stringstream size;
  size << std::hex << form.size();
  const std::string chunk = size.str();
  auto trailer = [](std::size_t fields, std::size_t each) {
    std::string t;
    for (std::size_t i = 0; i < fields; ++i)
      t += "X-T" + std::to_string(i) + ": " + std::string(each, 't') + "\r\n";
    return t;
  };
  struct Case {
    const char* what;
    std::string body;  // sent as is; an unfinished one is left waiting
    int status;
  };
  const std::vector<Case> cases = {
      {"a chunk extension over 64 KiB", chunk + ";" + std::string(70 * 1024, 'e'), 431},
      {"a trailer field over 64 KiB",
       chunk + "\r\n" + form + "\r\n0\r\nX-T: " + std::string(70 * 1024, 't'), 431},
      {"a trailer over 1 MiB", chunk + "\r\n" + form + "\r\n0\r\n" + trailer(70, 16 * 1024), 431},
      {"a last chunk's extension over 64 KiB",
       chunk + "\r\n" + form + "\r\n0;" + std::string(70 * 1024, 'e'), 431},
      {"a chunk extension and a trailer within the bounds",
       chunk + ";" + std::string(60 * 1024, 'e') + "\r\n" + form + "\r\n0\r\n" +
           trailer(50, 16 * 1024) + "\r\n",
       303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root() + "/docs/chunked.txt");
    TestClient client;
    Response resp;
    ASSERT_FALSE(exchange(head + c.body, resp, client));
    EXPECT_EQ(resp.status, c.status) << resp.body.substr(0, 200);
    if (c.status == 303) {
      EXPECT_EQ(httpd::testutil::ReadFile(root() + "/docs/chunked.txt"), "chunked\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(root() + "/docs/chunked.txt"));
      EXPECT_TRUE(client.ServerClosed());
    }
  }
  expectUnharmed();
}

// Heads that never end, sent slowly by many clients, each hold a buffer while
// the server waits for the rest; so do trailers of chunked bodies. Together
// they stay within the server's budget for unfinished heads: the client
// holding most is answered 431 and cut off, and everyone else is served
// meanwhile.
TEST_F(HostileTest, UnfinishedHeadsShareOneMemoryBudget) {
  const std::string chunkedUpload = "POST /docs/__upload__ HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                                    httpd::testutil::FormContentType(kBoundary) +
                                    "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  struct Kind {
    const char* what;
    std::string start;  // what each client sends before its endless lines
  };
  for (const Kind& kind :
       {Kind{"heads", "GET /file.txt HTTP/1.1\r\nHost: x\r\n"}, Kind{"trailers", chunkedUpload}}) {
    SCOPED_TRACE(kind.what);
    unfinishedHeads(kind.start);
  }
}

void HostileTest::unfinishedHeads(const std::string& start) {
  constexpr int kClients = 1000;
  constexpr std::size_t kHead = 960 * 1000;
  constexpr long kBudgetKiB = 64 * 1024;
  // What a connection costs besides its head (socket, the touched pages of
  // its coroutine's stack), and the allocator's slack.
  constexpr long kAllowanceKiB = 48 * 1024;
  // Fields stay well under the 64 KiB that one field may take.
  const std::string piece = "X-Filler: " + std::string(16 * 1024, 'f') + "\r\n";

  struct Client {
    int fd = -1;
    std::size_t sent = 0;
    std::string answer;
    bool done = false;
  };
  std::vector<Client> clients(kClients);
  for (Client& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c.fd, 0) << std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::fcntl(c.fd, F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::send(c.fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
  }
  const long before = ResidentKiB(server().Pid());

  std::atomic<bool> sending{true};
  std::atomic<int> probes{0};
  std::thread prober([&] {
    while (sending) {
      Response resp;
      base::Error err = httpd::testutil::Get(port(), "/file.txt", resp);
      EXPECT_FALSE(err) << "a request among the slow heads: " << err.Text();
      EXPECT_EQ(resp.body, "hello\n");
      ++probes;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  long peak = 0;
  for (bool busy = true; busy;) {
    // Slowly: the server reads each piece before the next comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    busy = false;
    for (Client& c : clients) {
      if (c.done) continue;
      char buf[4096];
      ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got > 0) c.answer.append(buf, static_cast<std::size_t>(got));
      if (got == 0 || !c.answer.empty() || c.sent >= kHead) {
        c.done = true;
        continue;
      }
      busy = true;
      ssize_t n = ::send(c.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n > 0) c.sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
    }
    peak = std::max(peak, ResidentKiB(server().Pid()) - before);
  }
  // What the server has not read yet it reads now.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peak = std::max(peak, ResidentKiB(server().Pid()) - before);
  }
  sending = false;
  prober.join();

  int refused = 0;
  for (Client& c : clients) {
    if (c.answer.empty()) continue;
    ++refused;
    EXPECT_EQ(c.answer.substr(0, 12), "HTTP/1.1 431") << c.answer.substr(0, 100);
  }
  EXPECT_GT(refused, 0) << "no head was cut off";
  EXPECT_GT(probes.load(), 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's own memory (held-back frees, shadow) swamps the figure;
  // there only the answers count.
  (void)kBudgetKiB;
  (void)kAllowanceKiB;
#else
  EXPECT_LT(peak, kBudgetKiB + kAllowanceKiB) << "KiB over the server's start";
#endif
  std::cerr << "resident growth at most " << peak << " KiB, " << refused << " heads cut off, "
            << probes.load() << " requests served meanwhile\n";
  for (Client& c : clients) ::close(c.fd);
  expectUnharmed();
}

}  // namespace
}  // namespace tallowbin::e2e
