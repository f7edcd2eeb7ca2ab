/*
 * Speaks HTTP/1.x over one blocking socket, with a receive buffer shared by the reading methods.
 * Requests go out as raw bytes; responses come in through Fill, which appends whatever has
 * arrived, and the line and exact-length readers take only what they need from the front. Bytes
 * beyond one response therefore stay buffered for the next, which is what makes pipelining work.
 * Connecting or closing drops the old socket and its leftovers.
 */
#include "httpd/testing/test_client.h"

#include "base/ascii.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace httpd::testutil {
namespace {

base::Error Errno(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

TestClient::~TestClient() { Close(); }

void TestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

base::Error TestClient::Connect(std::uint16_t port, std::string_view host) {
  Close();
  std::string h(host);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return base::Error("bad host " + h);
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Errno("socket");
  // Turns off Nagle's algorithm, so a small Send goes out at once instead of waiting for earlier
  // data to be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // The error is built before Close, since closing the socket may overwrite errno.
    base::Error err = Errno("connect");
    Close();
    return err;
  }
  return {};
}

base::Error TestClient::Send(std::string_view raw) {
  if (fd_ < 0) return base::Error("not connected");
  while (!raw.empty()) {
    // With MSG_NOSIGNAL, writing to a connection the server has closed returns an error instead of
    // raising SIGPIPE, which would by default kill the test process.
    ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("send");
    }
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void TestClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// The timeout bounds one wait for data, not a whole response: each call starts it afresh, as does
// a poll interrupted by a signal.
base::Error TestClient::Fill(bool& eof) {
  eof = false;
  if (fd_ < 0) return base::Error("not connected");
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs_);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Errno("poll");
  if (r == 0) return base::Error("timed out waiting for the server");
  char tmp[65536];
  ssize_t n;
  do {
    n = ::recv(fd_, tmp, sizeof tmp, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // A reset counts as a close, because a server that closes with unread input may cause one
    // instead of an orderly end.
    if (errno == ECONNRESET) {
      eof = true;
      return {};
    }
    return Errno("recv");
  }
  if (n == 0) {
    eof = true;
    return {};
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return {};
}

base::Error TestClient::ReadLine(std::string& line) {
  for (;;) {
    // The search covers the whole buffer, so a CRLF split between two receives is still found.
    if (std::size_t i = buf_.find("\r\n"); i != std::string::npos) {
      line = buf_.substr(0, i);
      buf_.erase(0, i + 2);
      return {};
    }
    bool eof;
    if (auto err = Fill(eof)) return err;
    if (eof) return base::Error("connection closed in the middle of a line");
  }
}

base::Error TestClient::ReadExact(std::size_t n, std::string& out) {
  while (buf_.size() < n) {
    bool eof;
    if (auto err = Fill(eof)) return err;
    if (eof) return base::Error("connection closed before the end of the body");
  }
  // Appends rather than assigns, so that successive chunks build up one body.
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return {};
}

base::Error TestClient::ReadResponse(Response& out, bool headOnly) {
  out = Response{};
  std::string line;
  if (auto err = ReadLine(line)) return err;
  // "HTTP/1.1 200 OK"
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos) return base::Error("bad status line: " + line);
  out.proto = line.substr(0, sp1);
  std::size_t sp2 = line.find(' ', sp1 + 1);
  // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, giving the three characters from 9, "200".
  // Without a second space the code runs to the end of the line and the reason stays empty.
  std::string_view code = std::string_view(line).substr(
      sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), out.status);
  if (ec != std::errc() || p != code.data() + code.size()) {
    return base::Error("bad status line: " + line);
  }
  if (sp2 != std::string::npos) out.reason = line.substr(sp2 + 1);

  for (;;) {
    if (auto err = ReadLine(line)) return err;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return base::Error("bad header line: " + line);
    out.header.Add(std::string_view(line).substr(0, colon),
                   base::TrimBlanks(std::string_view(line).substr(colon + 1)));
  }

  // This comes before the framing headers are looked at: a 304 or a HEAD answer may carry a
  // Content-Length, and waiting for those bytes would time out.
  if (headOnly || out.status / 100 == 1 || out.status == 204 || out.status == 304) return {};

  if (base::EqualFold(out.header.Get("Transfer-Encoding"), "chunked")) {
    out.chunked = true;
    for (;;) {
      if (auto err = ReadLine(line)) return err;
      std::size_t size = 0;
      std::string_view hex = line;
      // Drops any chunk extension: "1a;x=y" becomes "1a", which is 26 bytes.
      hex = hex.substr(0, hex.find(';'));
      auto [q, e] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
      if (e != std::errc() || hex.empty()) return base::Error("bad chunk size: " + line);
      if (size == 0) break;
      if (auto err = ReadExact(size, out.body)) return err;
      std::string crlf;
      if (auto err = ReadExact(2, crlf)) return err;
      if (crlf != "\r\n") return base::Error("chunk not followed by CRLF");
    }
    // Trailer fields are discarded, but must be consumed up to the empty line or the next response
    // would start in them.
    for (;;) {  // trailer
      if (auto err = ReadLine(line)) return err;
      if (line.empty()) break;
    }
    return {};
  }
  if (out.header.Has("Content-Length")) {
    std::string_view v = out.header.Get("Content-Length");
    std::size_t n = 0;
    auto [q, e] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (e != std::errc() || q != v.data() + v.size()) {
      return base::Error("bad Content-Length: " + std::string(v));
    }
    return ReadExact(n, out.body);
  }
  out.closeDelimited = true;
  return ReadUntilClose(out.body);
}

base::Error TestClient::RoundTrip(std::string_view raw, Response& out, bool headOnly) {
  if (auto err = Send(raw)) return err;
  return ReadResponse(out, headOnly);
}

base::Error TestClient::ReadUntilClose(std::string& out) {
  for (;;) {
    bool eof;
    if (auto err = Fill(eof)) return err;
    if (eof) break;
  }
  // Reached only on a close; after an error the received bytes stay buffered and out is unchanged.
  out.append(buf_);
  buf_.clear();
  return {};
}

// Unread bytes, newly arriving data, a timeout and a missing connection all give false. Data that
// arrives here stays buffered for a later read.
bool TestClient::ServerClosed() {
  if (!buf_.empty()) return false;
  bool eof;
  if (Fill(eof)) return false;
  return eof;
}

base::Error Get(std::uint16_t port, std::string_view target, Response& out) {
  TestClient c;
  if (auto err = c.Connect(port)) return err;
  std::string req =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return c.RoundTrip(req, out);
}

}  // namespace httpd::testutil
