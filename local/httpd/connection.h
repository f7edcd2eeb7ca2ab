#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

#include "base/work_pool.h"
#include "httpd/conn_body_reader.h"
#include "httpd/handler.h"
#include "httpd/head_budget.h"
#include "httpd/idle_registry.h"
#include "httpd/receive_buffer.h"
#include "httpd/socket_io.h"

namespace httpd {

// Connection serves the requests of one accepted socket, one after another.
//
// While a request is in progress the connection runs as a stackful coroutine,
// so the handler is a plain function whose reads and writes suspend only this
// connection. Between requests an idle connection keeps no coroutine, stack or
// buffer: it waits for input with a plain readiness callback and starts a new
// coroutine when bytes arrive, so thousands of idle keep-alive connections
// cost little memory.
//
// A head that needs more than one read holds its buffer meanwhile; the
// server's HeadBudget bounds what all such heads hold together.
//
// While it waits for a request of which nothing has arrived, it is listed in
// its loop's IdleRegistry, which closes it when descriptors run short.
class Connection : public std::enable_shared_from_this<Connection>,
                   private HeadBudget::Holder,
                   private ReadObserver,
                   private IdleRegistry::Entry {
 public:
  // work, when given, is where its requests' off-loop work runs (off_loop.h);
  // idle, when given, is its loop's list of idle connections.
  Connection(boost::asio::ip::tcp::socket sock, const Handler& handler, std::string peer,
             HeadBudget& budget, base::WorkPool* work = nullptr,
             IdleRegistry::Loop* idle = nullptr);

  // Start waits for the first request.
  void Start();

 private:
  // WaitForInput waits for the next request; drained says that the last read
  // failed with EAGAIN.
  void WaitForInput(bool drained);
  void OnInput();
  void Spawn();
  void Run(boost::asio::yield_context yield);
  void ReadHead(SocketIo& io, RequestParser& parser, boost::system::error_code& ec);
  // Refuse answers a request that will not be served with the server's own
  // status (none for 0) and closes the connection.
  void Refuse(SocketIo& io, int status);
  // Close closes the connection; peerDone says that the peer asked for that
  // and sent the whole of its request.
  void Close(bool peerDone = false);

  void Evict() override;
  bool BeforeRead(bool wait) override;
  bool CloseIdle() override;

  boost::asio::ip::tcp::socket sock_;
  const boost::asio::any_io_executor executor_;  // sock_'s, for other threads to post to
  const Handler& handler_;
  std::string peer_;
  HeadBudget& budget_;
  ReceiveBuffer buf_;          // received bytes not yet parsed; empty when idle
  std::size_t headReads_ = 0;  // reads for the head being read
  std::size_t headHeld_ = 0;   // what the budget counts for this head; 0 when nothing
  base::WorkPool* work_;
  IdleRegistry::Loop* idle_;
};

}  // namespace httpd
