#include "httpd/server/conn_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/testing/fake_socket.h"

namespace {

using httpd::ConnResponseWriter;
using httpd::testutil::FakeSocket;

const std::string kPeer = "127.0.0.1:1";

// Text, so that content sniffing gives text/plain; each line tells its offset.
std::string Text(std::size_t n) {
  std::string s;
  while (s.size() < n) {
    std::string line = std::to_string(s.size());
    line.resize(15, '.');
    s += line + "\n";
  }
  s.resize(n);
  return s;
}

const std::string kSmall = "hello, world\n";
const std::string kLarge = Text(40000);  // over the writer's buffer
const std::string kFile = Text(100000);  // through sendfile

enum class Body { kSmall, kLarge, kFile };

// TempFile holds kFile, already unlinked.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/conn_writer_test_XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    if (fd_ >= 0 && ::write(fd_, kFile.data(), kFile.size()) != static_cast<ssize_t>(kFile.size()))
      std::abort();
  }
  ~TempFile() { ::close(fd_); }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Answer {
  std::string wire;  // with the Date field's value replaced by "X"
  bool keep = false;
  base::Error err;  // the first error a write returned
};

// Serve answers one request the way a handler does: an optional declared
// length, then the body in the writes a handler would make.
Answer Serve(bool http11, bool head, bool declare, Body body,
             httpd::testutil::SocketFaults faults = {}) {
  static const TempFile file;
  FakeSocket sock(faults);
  httpd::SocketIo io(sock, kPeer);
  httpd::ResponseBuffers bufs;
  ConnResponseWriter w(io, bufs, head, http11, /*keepAlive=*/http11);
  Answer a;
  auto note = [&](const httpd::WriteResult& r) {
    if (r.err && !a.err) a.err = r.err;
  };
  switch (body) {
    case Body::kSmall:
      if (declare) w.Header().Set("Content-Length", std::to_string(kSmall.size()));
      note(w.Write(kSmall));
      break;
    case Body::kLarge:
      if (declare) w.Header().Set("Content-Length", std::to_string(kLarge.size()));
      for (std::size_t i = 0; i < kLarge.size(); i += 10000) note(w.Write(kLarge.substr(i, 10000)));
      break;
    case Body::kFile:
      if (declare) w.Header().Set("Content-Length", std::to_string(kFile.size()));
      note(w.WriteFile(file.Fd(), 0, kFile.size()));
      break;
  }
  a.keep = w.Finish();
  a.wire = std::regex_replace(sock.Sent(), std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: X\r\n",
                              std::regex_constants::format_first_only);
  return a;
}

std::string Chunked(const std::string& b) {
  char hex[20];
  std::snprintf(hex, sizeof hex, "%zx", b.size());
  return std::string(hex) + "\r\n" + b + "\r\n0\r\n\r\n";
}

// The exact bytes of every combination of protocol, method, declared length
// and kind of body. A HEAD answer is its GET answer's head, framing fields
// included.
TEST(ConnResponseWriter, BytesOnTheWire) {
  const std::string type = "Content-Type: text/plain; charset=utf-8\r\n";
  const std::string date = "Date: X\r\n";
  const std::string close = "Connection: close\r\n";
  auto length = [](std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n";

  struct Case {
    const char* what;
    bool http11;
    bool declare;
    Body body;
    std::string head;     // the same for GET and HEAD
    std::string getBody;  // what follows the head for GET
    bool keep;
  };
  const Case cases[] = {
      {"1.1 declared small", true, true, Body::kSmall, ok + length(13) + type + date + "\r\n",
       kSmall, true},
      {"1.1 small", true, false, Body::kSmall, ok + type + length(13) + date + "\r\n", kSmall,
       true},
      {"1.1 declared large", true, true, Body::kLarge, ok + length(40000) + type + date + "\r\n",
       kLarge, true},
      {"1.1 large", true, false, Body::kLarge, ok + type + chunked + date + "\r\n", Chunked(kLarge),
       true},
      {"1.1 declared file", true, true, Body::kFile, ok + length(100000) + type + date + "\r\n",
       kFile, true},
      {"1.1 file", true, false, Body::kFile, ok + type + chunked + date + "\r\n", Chunked(kFile),
       true},
      {"1.0 declared small", false, true, Body::kSmall,
       ok + length(13) + type + date + close + "\r\n", kSmall, false},
      {"1.0 small", false, false, Body::kSmall, ok + type + length(13) + date + close + "\r\n",
       kSmall, false},
      {"1.0 declared large", false, true, Body::kLarge,
       ok + length(40000) + type + date + close + "\r\n", kLarge, false},
      {"1.0 large", false, false, Body::kLarge, ok + type + date + close + "\r\n", kLarge, false},
      {"1.0 declared file", false, true, Body::kFile,
       ok + length(100000) + type + date + close + "\r\n", kFile, false},
      {"1.0 file", false, false, Body::kFile, ok + type + date + close + "\r\n", kFile, false},
  };
  const std::pair<const char*, httpd::testutil::SocketFaults> sockets[] = {
      {"plain", {}},
      {"busy", {.busy = true}},
      {"short writes", {.maxSend = 7}},
      {"busy short writes", {.busy = true, .maxSend = 1000}},
      {"no sendfile", {.sendFileErr = EINVAL}},
  };
  for (const Case& c : cases) {
    for (const auto& [sockName, faults] : sockets) {
      for (bool head : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (head ? " HEAD" : " GET") + ", " + sockName);
        Answer a = Serve(c.http11, head, c.declare, c.body, faults);
        EXPECT_FALSE(a.err) << a.err.Text();
        EXPECT_EQ(a.wire, head ? c.head : c.head + c.getBody);
        EXPECT_EQ(a.keep, c.keep);
      }
    }
  }
}

TEST(ConnResponseWriter, BusySocketIsWaitedFor) {
  FakeSocket sock({.busy = true});
  httpd::SocketIo io(sock, kPeer);
  httpd::ResponseBuffers bufs;
  ConnResponseWriter w(io, bufs, false, true, true);
  w.Write(kSmall);
  EXPECT_TRUE(w.Finish());
  EXPECT_EQ(sock.Waits(), 1);
}

// A failure after the head has gone out ends the connection: the framing
// promised bytes that will not come.
TEST(ConnResponseWriter, FailedSendEndsTheConnection) {
  {
    SCOPED_TRACE("sendfile fails midway");
    Answer a = Serve(true, false, true, Body::kFile, {.sendFileErr = EIO, .sendFileOk = 5000});
    ASSERT_TRUE(a.err);
    EXPECT_EQ(a.err.Text(), "write tcp 127.0.0.1:1: input/output error");
    EXPECT_FALSE(a.keep);
    const std::size_t headEnd = a.wire.find("\r\n\r\n") + 4;
    EXPECT_EQ(a.wire.substr(headEnd), kFile.substr(0, 5000));
  }
  {
    SCOPED_TRACE("the peer is gone");
    Answer a = Serve(true, false, false, Body::kLarge, {.sendErr = EPIPE, .sendOk = 100});
    ASSERT_TRUE(a.err);
    EXPECT_EQ(a.err.Text(), "write tcp 127.0.0.1:1: broken pipe");
    EXPECT_FALSE(a.keep);
    EXPECT_EQ(a.wire.size(), 100u);
  }
}

// A handler that declares more than it writes leaves the client waiting for
// the rest: the connection cannot serve another request.
TEST(ConnResponseWriter, ShortOfTheDeclaredLengthEndsTheConnection) {
  FakeSocket sock;
  httpd::SocketIo io(sock, kPeer);
  httpd::ResponseBuffers bufs;
  ConnResponseWriter w(io, bufs, false, true, true);
  w.Header().Set("Content-Length", "20");
  w.Write(kSmall);
  EXPECT_FALSE(w.Finish());
  EXPECT_TRUE(sock.Sent().ends_with("\r\n\r\n" + kSmall));
}

}  // namespace

// A field is sent only as a line that parses back as itself: names that are
// no tokens are left out, and a value cannot start a line of its own.
TEST(ConnResponseWriter, FieldsGoOutOnlyAsWellFormedLines) {
  FakeSocket sock;
  httpd::SocketIo io(sock, kPeer);
  httpd::ResponseBuffers bufs;
  ConnResponseWriter w(io, bufs, false, true, true);
  w.Header().Set("X-Fine", std::string("a\r\nX-Injected: 1\0b", 19));
  for (const char* bad : {"Bad Name", "X:Y", "\xc3\x9c", "X\tY", "X\x7fY"})
    w.Header().Add(bad, "1");
  w.Header().Add("", "1");
  w.Write(kSmall);
  EXPECT_TRUE(w.Finish());
  const std::string& wire = sock.Sent();
  const std::string head = wire.substr(0, wire.find("\r\n\r\n") + 4);
  EXPECT_NE(head.find("\r\nX-Fine: a  X-Injected: 1b\r\n"), std::string::npos) << head;
  std::vector<std::string> names;
  for (std::size_t at = head.find("\r\n") + 2; at < head.size() - 2;) {
    const std::size_t end = head.find("\r\n", at);
    names.push_back(head.substr(at, head.find(':', at) - at));
    at = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"X-Fine", "Content-Type", "Content-Length", "Date"}))
      << head;
  EXPECT_EQ(wire.substr(head.size()), kSmall);
}

// A small piece of a file goes out with the head; a file that ends before
// the piece does is reported with what it gave.
TEST(ConnResponseWriter, SmallFilePiecesAndAFileThatEndsEarly) {
  static const TempFile file;
  {
    FakeSocket sock;
    httpd::SocketIo io(sock, kPeer);
    httpd::ResponseBuffers bufs;
    ConnResponseWriter w(io, bufs, false, true, true);
    httpd::WriteResult r = w.WriteFile(file.Fd(), 1000, 500);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.n, 500u);
    EXPECT_TRUE(w.Finish());
    const std::string& wire = sock.Sent();
    EXPECT_NE(wire.find("\r\nContent-Length: 500\r\n"), std::string::npos) << wire;
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), kFile.substr(1000, 500));
  }
  {
    FakeSocket sock;
    httpd::SocketIo io(sock, kPeer);
    httpd::ResponseBuffers bufs;
    ConnResponseWriter w(io, bufs, false, true, true);
    httpd::WriteResult r = w.WriteFile(file.Fd(), kFile.size() - 100, 200);
    EXPECT_EQ(r.err.Text(), "unexpected end of file");
    EXPECT_EQ(r.n, 100u);
    w.Finish();
    const std::string& wire = sock.Sent();
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), kFile.substr(kFile.size() - 100));
  }
}
