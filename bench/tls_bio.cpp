// The server's two ways to put OpenSSL on a socket, side by side: a socket
// BIO (OpenSSL reads and writes the descriptor itself) and a memory BIO (the
// server moves the records between OpenSSL's buffers and the socket). Over a
// TCP connection on 127.0.0.1, a client thread on the other end, it times the
// server's thread: a 1 GiB body written in 16 KiB pieces, and 100000 small
// requests each answered with 1 KiB, and prints the server's CPU time for
// each.
//
//   g++ -O2 -std=c++20 bench/tls_bio.cpp -lssl -lcrypto -lpthread -o /tmp/tls_bio &&
//     taskset -c 2,4 /tmp/tls_bio
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBody = std::size_t{1} << 30;
constexpr int kRequests = 100000;

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wall() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

SSL_CTX* serverCtx() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(c, "X25519");
  SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate(c, x) != 1 || SSL_CTX_use_PrivateKey(c, key) != 1) die("cert");
  return c;
}

// Pair is a connected TCP pair on 127.0.0.1, blocking.
void pair(int& client, int& server) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  server = accept(l, nullptr, nullptr);
  close(l);
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Io is the server's end: SSL_read and SSL_write, over a socket BIO or a
// memory BIO that it pumps itself.
struct Io {
  SSL* ssl;
  int fd;
  bool memory;
  BIO* in = nullptr;   // records from the socket, for OpenSSL (memory)
  BIO* out = nullptr;  // records from OpenSSL, for the socket (memory)
  std::vector<char> buf = std::vector<char>(64 * 1024);

  Io(SSL_CTX* ctx, int fd_, bool memory_) : ssl(SSL_new(ctx)), fd(fd_), memory(memory_) {
    if (memory) {
      in = BIO_new(BIO_s_mem());
      out = BIO_new(BIO_s_mem());
      SSL_set_bio(ssl, in, out);
    } else {
      SSL_set_fd(ssl, fd);
      SSL_set_read_ahead(ssl, 1);
    }
    SSL_set_accept_state(ssl);
  }
  ~Io() { SSL_free(ssl); }

  void flush() {
    for (int n; (n = BIO_read(out, buf.data(), static_cast<int>(buf.size()))) > 0;) {
      for (int sent = 0; sent < n;) {
        const ssize_t k = send(fd, buf.data() + sent, static_cast<std::size_t>(n - sent), 0);
        if (k <= 0) die("send");
        sent += static_cast<int>(k);
      }
    }
  }
  bool fill() {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    BIO_write(in, buf.data(), static_cast<int>(n));
    return true;
  }
  void handshake() {
    for (;;) {
      const int r = SSL_do_handshake(ssl);
      if (memory) flush();
      if (r == 1) return;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !memory || !fill()) die("handshake");
    }
  }
  void write(const char* p, std::size_t n) {
    std::size_t done = 0;
    if (SSL_write_ex(ssl, p, n, &done) != 1 || done != n) die("write");
    if (memory) flush();
  }
  std::size_t read(char* p, std::size_t n) {
    for (;;) {
      std::size_t got = 0;
      const int r = SSL_read_ex(ssl, p, n, &got);
      if (r == 1) return got;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !memory || !fill()) return 0;
    }
  }
};

// Client is the other end: a plain blocking SSL client.
SSL* client(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("client connect");
  return ssl;
}

void run(SSL_CTX* sctx, SSL_CTX* cctx, bool memory) {
  const char* name = memory ? "memory BIO" : "socket BIO";
  {
    int c, s;
    pair(c, s);
    std::thread sink([&] {
      SSL* ssl = client(cctx, c);
      std::vector<char> b(64 * 1024);
      std::size_t total = 0;
      while (total < kBody) {
        const int n = SSL_read(ssl, b.data(), static_cast<int>(b.size()));
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
      }
      SSL_free(ssl);
    });
    Io io(sctx, s, memory);
    io.handshake();
    std::vector<char> piece(16 * 1024, 'x');
    const double cpu = threadCpu(), t = wall();
    for (std::size_t sent = 0; sent < kBody; sent += piece.size())
      io.write(piece.data(), piece.size());
    sink.join();
    std::printf("%-10s 1 GiB in 16 KiB writes: %.2f s server CPU, %.0f MB/s\n", name,
                threadCpu() - cpu, static_cast<double>(kBody) / (wall() - t) / 1e6);
    close(c);
    close(s);
  }
  {
    int c, s;
    pair(c, s);
    std::thread asker([&] {
      SSL* ssl = client(cctx, c);
      const std::string req = "GET /small.bin HTTP/1.1\r\nHost: x\r\n\r\n";
      std::vector<char> b(4096);
      for (int i = 0; i < kRequests; ++i) {
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        std::size_t got = 0;
        while (got < 1024 + 100) {
          const int n = SSL_read(ssl, b.data(), static_cast<int>(b.size()));
          if (n <= 0) return;
          got += static_cast<std::size_t>(n);
        }
      }
      SSL_free(ssl);
    });
    Io io(sctx, s, memory);
    io.handshake();
    const std::string answer(1024 + 100, 'a');
    std::vector<char> b(4096);
    const double cpu = threadCpu(), t = wall();
    for (int i = 0; i < kRequests; ++i) {
      if (io.read(b.data(), b.size()) == 0) die("read");
      io.write(answer.data(), answer.size());
    }
    asker.join();
    std::printf("%-10s %d requests of 1 KiB: %.2f us server CPU each, %.0f req/s\n", name,
                kRequests, (threadCpu() - cpu) / kRequests * 1e6, kRequests / (wall() - t));
    close(c);
    close(s);
  }
}

}  // namespace

int main() {
  SSL_CTX* sctx = serverCtx();
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set1_groups_list(cctx, "X25519");
  for (int round = 0; round < 3; ++round) {
    run(sctx, cctx, false);
    run(sctx, cctx, true);
  }
}
