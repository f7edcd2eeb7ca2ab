// The server over TLS on 127.0.0.1: requests and bodies through OpenSSL
// both ways, pipelining that OpenSSL reads ahead, keep-alive, and the
// answer to plain HTTP on the port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "httpd/server/server.h"
#include "tls/context_holder.h"
#include "tls/handshake_test_util.h"
#include "tls/test_pki_test_util.h"

namespace httpd {
namespace {

using tls::testutil::ClientCtx;
using tls::testutil::ClientCtxPtr;
using tls::testutil::ClientOptions;
using tls::testutil::TestPki;

// Bytes that tell their own offsets: each 8-byte group is its offset in hex.
std::string OffsetBytes(std::size_t n) {
  std::string s;
  char buf[16];
  for (std::size_t i = 0; i < n; i += 8) {
    std::snprintf(buf, sizeof buf, "%07zx\n", i);
    s += buf;
  }
  s.resize(n);
  return s;
}

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestPki::Leaf leaf = pki_.MakeLeaf(0x77);
    holder_ = std::make_unique<tls::ContextHolder>(pki_.Write("cert.pem", leaf.certPem),
                                                   pki_.Write("key.pem", leaf.keyPem));
    std::string warning;
    ASSERT_FALSE(holder_->Reload(warning));
    file_ = OffsetBytes(3 << 20);
    const std::string path = pki_.Write("file.bin", file_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    server_ = std::make_unique<Server>([this](ResponseWriter& w, Request& r) { serve(w, r); });
    ASSERT_FALSE(server_->Listen("127.0.0.1:0", holder_.get()));
    thread_ = std::thread([this] { server_->Serve(2); });
    client_ = ClientCtx(pki_, ClientOptions{});
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
    ::close(fd_);
  }

  void serve(ResponseWriter& w, Request& r) {
    if (r.path == "/file") {
      w.Header().Set("Content-Length", std::to_string(file_.size()));
      w.WriteFile(fd_, 0, file_.size());
    } else if (r.path == "/written") {
      // Many writes past the writer's buffer, each gathered with what the
      // writer holds.
      w.Header().Set("Content-Length", "200000");
      for (std::size_t at = 0; at < 200000; at += 1000) w.Write(file_.substr(at, 1000));
    } else if (r.path == "/count") {
      std::size_t n = 0;
      char buf[7000];
      for (ReadResult got; (got = r.body->Read(buf)).n > 0;) n += got.n;
      w.Write(std::to_string(n));
    } else {
      w.Write("ok " + r.path);
    }
  }

  // Conn is a blocking TLS client connection.
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    ~Conn() {
      if (ssl != nullptr) SSL_free(ssl);
      if (fd >= 0) ::close(fd);
    }
    bool Send(const std::string& s) {
      return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    }
    // Read reads until want bytes came, or the end.
    std::string Read(std::size_t want) {
      std::string got;
      char buf[16384];
      while (got.size() < want) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      return got;
    }
    // Answer reads one answer framed by Content-Length and gives its body.
    std::string Answer(int& status) {
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        const std::string more = Read(1);
        if (more.empty()) return "";
        got += more;
      }
      const std::size_t end = got.find("\r\n\r\n") + 4;
      status = std::atoi(got.c_str() + 9);
      const std::size_t at = got.find("Content-Length: ");
      const std::size_t length = at < end ? std::strtoul(got.c_str() + at + 16, nullptr, 10) : 0;
      std::string body = got.substr(end);
      if (body.size() < length) body += Read(length - body.size());
      return body;
    }
  };

  int Dial() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_->Port());
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  std::unique_ptr<Conn> Connect() {
    auto c = std::make_unique<Conn>();
    c->fd = Dial();
    c->ssl = SSL_new(client_.get());
    SSL_set_fd(c->ssl, c->fd);
    SSL_set_tlsext_host_name(c->ssl, "localhost");
    SSL_set1_host(c->ssl, "localhost");
    EXPECT_EQ(SSL_connect(c->ssl), 1) << tls::OpensslErrorText("connect");
    return c;
  }

  static std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
  }

  TestPki pki_;
  std::unique_ptr<tls::ContextHolder> holder_;
  std::string file_;
  int fd_ = -1;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  ClientCtxPtr client_;
};

TEST_F(TlsServerTest, BodiesBothWaysAndKeepAlive) {
  auto c = Connect();
  ASSERT_TRUE(SSL_is_init_finished(c->ssl));
  int status = 0;

  // A file copied through SSL_write, then an answer of many writes.
  ASSERT_TRUE(c->Send(Get("/file")));
  std::string body = c->Answer(status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.size(), file_.size());
  EXPECT_TRUE(body == file_) << "the file came back changed";

  ASSERT_TRUE(c->Send(Get("/written")));
  body = c->Answer(status);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body == file_.substr(0, 200000)) << body.size();

  // An upload read through SSL_read, after the connection sat idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string upload = file_.substr(0, 1 << 20);
  ASSERT_TRUE(c->Send("POST /count HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                      std::to_string(upload.size()) + "\r\n\r\n" + upload));
  EXPECT_EQ(c->Answer(status), std::to_string(upload.size()));
  EXPECT_EQ(status, 200);
}

TEST_F(TlsServerTest, PipelinedRequestsThatOpensslReadsAhead) {
  auto c = Connect();
  // Three requests in three records that arrive together: OpenSSL reads
  // them all ahead, and gives one record a read. After the first answer the
  // socket has nothing left to wake the connection for: the rest waits
  // inside OpenSSL.
  const int on = 1, off = 0;
  ::setsockopt(c->fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  ASSERT_TRUE(c->Send(Get("/a")));
  ASSERT_TRUE(c->Send(Get("/b")));
  ASSERT_TRUE(c->Send(Get("/c", "Connection: close\r\n")));
  ::setsockopt(c->fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  std::string got;
  for (std::string more; !(more = c->Read(1)).empty();) got += more;
  const std::size_t a = got.find("ok /a"), b = got.find("ok /b"), cc = got.find("ok /c");
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  ASSERT_NE(cc, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, cc);
  // The end came with close_notify, not as a bare FIN.
  EXPECT_EQ(SSL_get_shutdown(c->ssl) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
}

TEST_F(TlsServerTest, PlainHttpGetsTheRedirect) {
  const int fd = Dial();
  const std::string req =
      "GET /x?y=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->Port()) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 307 Temporary Redirect\r\n")) << got;
  EXPECT_NE(
      got.find("\r\nLocation: https://localhost:" + std::to_string(server_->Port()) + "/x?y=1\r\n"),
      std::string::npos)
      << got;
}

}  // namespace
}  // namespace httpd
