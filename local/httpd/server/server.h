#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpd/core/handler.h"

namespace boost::asio {
class io_context;
}
namespace tls {
class ContextHolder;
}

namespace httpd {

// Server is an HTTP/1.x server over TCP. Each accepted connection is served by
// its own task (a coroutine on one of the serving threads, one per usable CPU), so the
// handler is called concurrently for different connections and in order for
// the requests of one connection.
//
// Threads. Each serving loop is an io_context run by one thread of its own,
// with a listening socket of its own on the port (SO_REUSEPORT: the kernel
// spreads new connections over them); Serve's caller only waits for Stop or a
// failure. A connection stays on the loop that accepted it for its whole life:
// its coroutine is never resumed on another thread. So what is kept per
// thread (the open-file cache, the cached Date text, the pool of coroutine
// stacks, the spare request buffers, the byte-range boundary generator) is
// shared by the connections of one loop, one at a time, without a lock. While
// a request is served its buffers are its own; state of one request
// lives on the request (Request::memo, the response writer, the body reader),
// never in such a per-thread cache. A handler runs on its loop, so while it
// blocks, every connection of that loop waits: a stat, an open or a read of a
// cached file is fine there; work that can take long (compressing a large
// body, fsync, removing a tree, reading a big directory) goes to the work pool
// through RunOffLoop (off_loop.h), which suspends only the request's own task:
// compression to the pool's CPU lane, one thread a loop, and the rest to its
// blocking lane, as many threads again, so that neither waits behind the
// other.
class Server {
 public:
  explicit Server(Handler h);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen opens the listening socket, and fails as a listener does when the
  // port is in use. ":8100" and ":" (a port the system picks) mean every
  // interface, IPv4 and IPv6; "127.0.0.1:0" and "[::1]:0" name one address.
  // With tls (which must outlive the server) the port serves HTTPS with its
  // current context, and answers plain HTTP with a redirect to https://.
  base::Error Listen(std::string_view addr, const tls::ContextHolder* tls = nullptr);
  // Port returns the port that Listen bound, 0 before.
  std::uint16_t Port() const;
  // Serve serves on `threads` threads (0: one per CPU it may use,
  // base::UsableCpus) while the calling
  // thread waits. Each thread accepts connections on a listening socket of its
  // own on the port, which the kernel spreads connections over, and serves
  // them itself. It returns only when accepting fails for good, with that
  // error, or after Stop. When accepting fails for want of descriptors, the
  // longest idle connections are closed to make room (idle_registry.h); other
  // temporary accept failures, and that one when no connection is idle, are
  // logged and retried after a growing delay.
  base::Error Serve(unsigned threads = 0);
  // OnLoopStart adds hook, which Serve calls on each serving loop's thread
  // before that loop runs, for what each loop keeps up by itself (such as
  // SweepFileCacheOn). Call it before Serve.
  void OnLoopStart(std::function<void(boost::asio::io_context&)> hook);
  // Stop ends Serve and waits for it to return. Connections in progress are
  // abandoned.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpd
