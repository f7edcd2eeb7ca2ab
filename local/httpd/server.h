#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpd/handler.h"

namespace httpd {

// Server is an HTTP/1.x server over TCP. Each accepted connection is served by
// its own task (a coroutine on one of the serving threads, one per core), so the
// handler is called concurrently for different connections and in order for
// the requests of one connection.
class Server {
 public:
  explicit Server(Handler h);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen opens the listening socket, and fails as a listener does when the
  // port is in use. ":8100" and ":" (a port the system picks) mean every
  // interface, IPv4 and IPv6; "127.0.0.1:0" and "[::1]:0" name one address.
  base::Error Listen(std::string_view addr);
  // Port returns the port that Listen bound, 0 before.
  std::uint16_t Port() const;
  // Serve serves on `threads` threads (0: one per core) while the calling
  // thread waits. Each thread accepts connections on a listening socket of its
  // own on the port, which the kernel spreads connections over, and serves
  // them itself. It returns only when accepting fails for good, with that
  // error, or after Stop. Temporary accept failures are logged and retried
  // after a growing delay.
  base::Error Serve(unsigned threads = 0);
  // Stop ends Serve and waits for it to return. Connections in progress are
  // abandoned.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpd
