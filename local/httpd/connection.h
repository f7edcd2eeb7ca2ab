#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/work_pool.h"
#include "httpd/handler.h"

namespace httpd {

// Connection serves the requests of one accepted socket, one after another.
//
// While a request is in progress the connection runs as a stackful coroutine,
// so the handler is a plain function whose reads and writes suspend only this
// connection. Between requests an idle connection keeps no coroutine, stack or
// buffer: it waits for input with a plain readiness callback and starts a new
// coroutine when bytes arrive, so thousands of idle keep-alive connections
// cost little memory.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // work, when given, is where its requests' off-loop work runs (off_loop.h).
  Connection(boost::asio::ip::tcp::socket sock, const Handler& handler, std::string peer,
             base::WorkPool* work = nullptr);

  // Start waits for the first request.
  void Start();

 private:
  enum class After { kNext, kIdle, kClose };

  void WaitForInput();
  void Spawn();
  void Run(boost::asio::yield_context yield);
  void Close();

  boost::asio::ip::tcp::socket sock_;
  const Handler& handler_;
  std::string peer_;
  boost::beast::flat_buffer buf_;  // received bytes not yet parsed; empty when idle
  base::WorkPool* work_;
};

}  // namespace httpd
