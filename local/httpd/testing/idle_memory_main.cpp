// idle_memory measures what idle keep-alive connections cost the server: it
// runs a Server in a child process, opens N connections that each complete one
// request and then stay open, and prints the growth of the child's resident
// memory per connection.
//
//   httpd_idle_memory [connections]   (default 5000)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "httpd/server/server.h"
#include "httpd/testing/test_client.h"

namespace {

long ResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool OpenIdle(std::uint16_t port, int n,
              std::vector<std::unique_ptr<httpd::testutil::TestClient>>& out) {
  const std::string req = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<httpd::testutil::TestClient>();
    httpd::testutil::Response res;
    if (auto err = c->Connect(port)) {
      std::fprintf(stderr, "connect %d: %s\n", i, err.Text().c_str());
      return false;
    }
    if (auto err = c->RoundTrip(req, res)) {
      std::fprintf(stderr, "request %d: %s\n", i, err.Text().c_str());
      return false;
    }
    out.push_back(std::move(c));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    httpd::Server srv([](httpd::ResponseWriter& w, httpd::Request&) { w.Write("hello\n"); });
    if (auto err = srv.Listen("127.0.0.1:0")) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      _exit(1);
    }
    std::uint16_t port = srv.Port();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    srv.Serve();
    _exit(0);
  }
  close(fds[1]);
  std::uint16_t port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;

  std::vector<std::unique_ptr<httpd::testutil::TestClient>> clients;
  // Warm up: thread pools, stack caches and allocator arenas reach their
  // steady size before the baseline is taken.
  if (!OpenIdle(port, 200, clients)) return 1;
  clients.clear();
  usleep(200000);
  long before = ResidentKiB(child);
  if (!OpenIdle(port, n, clients)) return 1;
  usleep(500000);
  long after = ResidentKiB(child);
  std::printf(
      "connections: %d\nserver RSS before: %ld KiB\nserver RSS after: %ld KiB\n"
      "per idle connection: %.2f KiB\n",
      n, before, after, static_cast<double>(after - before) / n);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
