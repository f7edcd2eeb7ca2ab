// hello_server serves a fixed 13-byte body for every request, to measure the
// server itself (accepting, parsing, framing) without a file system.
//
//   httpd_hello_server [address] [threads]   (defaults ":8100" and one per core)

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "httpd/server/server.h"

int main(int argc, char** argv) {
  const char* addr = argc > 1 ? argv[1] : ":8100";
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  httpd::Server srv([](httpd::ResponseWriter& w, httpd::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("Hello, world\n");
  });
  if (auto err = srv.Listen(addr)) {
    base::Log(err.Text());
    return 1;
  }
  std::printf("listening on port %u\n", srv.Port());
  std::fflush(stdout);
  base::Error err = srv.Serve(threads);
  base::Log(err.Text());
  return 1;
}
