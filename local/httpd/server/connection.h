#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/spawn.hpp>

#include "base/work_pool.h"
#include "httpd/core/handler.h"
#include "httpd/core/held_memory.h"
#include "httpd/server/conn_body_reader.h"
#include "httpd/server/conn_stream.h"
#include "httpd/server/idle_registry.h"
#include "httpd/server/memory_budget.h"
#include "httpd/server/receive_buffer.h"
#include "httpd/server/socket_io.h"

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
// A head that needs more than one read holds its buffer meanwhile, and so
// does an unfinished chunk-size line or trailer of a chunked body; the
// server's head budget bounds what all of them hold together. Its requests'
// upload buffers and compressed output count in budgets of their own.
//
// While it waits for a request of which nothing has arrived, it is listed in
// its loop's IdleRegistry, which closes it when descriptors run short.
//
// It serves any ConnStream: MakeConnection makes one that owns its stream.
class Connection : public std::enable_shared_from_this<Connection>,
                   private MemoryBudget::Holder,
                   private ReadObserver,
                   private IdleRegistry::Entry,
                   private InputWaiter {
 public:
  // Start waits for the first request.
  void Start();

 protected:
  // stream must outlive the connection. work, when given, is where its
  // requests' off-loop work runs (off_loop.h); idle, when given, is its
  // loop's list of idle connections.
  Connection(ConnStream& stream, const Handler& handler, std::string peer, ServerBudgets& budgets,
             base::WorkPool* work, IdleRegistry::Loop* idle);
  ~Connection() = default;

 private:
  // WaitForInput waits for the next request; drained says that the last read
  // failed with EAGAIN.
  void WaitForInput(bool drained);
  void InputReady(const boost::system::error_code& ec) override;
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

  // Share is a request's share of one budget; evicted, it wakes the task.
  class Share final : public HeldMemory, private MemoryBudget::Holder {
   public:
    Share(Connection& c, MemoryBudget& budget) : c_(c), budget_(budget) {}
    bool Hold(std::size_t bytes) override;
    bool HoldIfRoom(std::size_t bytes) override;
    bool Evicted() const { return MemoryBudget::Evicted(*this); }
    void Release();

   private:
    void Evict() override { c_.Wake(); }
    Connection& c_;
    MemoryBudget& budget_;
    bool holding_ = false;  // told the budget, and not released since
    std::size_t told_ = 0;
  };

  void Evict() override;
  bool BeforeRead(bool wait) override;
  bool CloseIdle() override;
  // Wake cancels the socket's waits, from any thread, so that a request
  // that was told to go stops waiting for its client.
  void Wake();

  ConnStream& stream_;
  const boost::asio::any_io_executor executor_;  // stream_'s, for other threads to post to
  const Handler& handler_;
  std::string peer_;
  MemoryBudget& budget_;  // for heads
  Share uploads_;
  Share responses_;
  bool inBody_ = false;        // reads are of a request body, not of a head
  bool linesTooLong_ = false;  // a chunk line or trailer of the body broke the limits
  ReceiveBuffer buf_;          // received bytes not yet parsed; empty when idle
  std::size_t headReads_ = 0;  // reads for the head being read
  // What the head budget counts for this head, or for the unfinished line
  // of a chunked body; 0 when nothing.
  std::size_t headHeld_ = 0;
  base::WorkPool* work_;
  IdleRegistry::Loop* idle_;
};

namespace connection_detail {

// StreamHolder comes first among the bases of a ConnectionOver, so that its
// stream is made before the Connection that uses it.
template <class Stream>
struct StreamHolder {
  Stream stream;
};

template <class Stream>
class ConnectionOver final : private StreamHolder<Stream>, public Connection {
 public:
  ConnectionOver(Stream stream, const Handler& handler, std::string peer, ServerBudgets& budgets,
                 base::WorkPool* work, IdleRegistry::Loop* idle)
      : StreamHolder<Stream>{std::move(stream)},
        Connection(this->StreamHolder<Stream>::stream, handler, std::move(peer), budgets, work,
                   idle) {}
};

}  // namespace connection_detail

// MakeConnection makes a connection over stream, a ConnStream, in one
// allocation with it. See Connection for work and idle.
template <class Stream>
std::shared_ptr<Connection> MakeConnection(Stream stream, const Handler& handler, std::string peer,
                                           ServerBudgets& budgets, base::WorkPool* work = nullptr,
                                           IdleRegistry::Loop* idle = nullptr) {
  return std::make_shared<connection_detail::ConnectionOver<Stream>>(
      std::move(stream), handler, std::move(peer), budgets, work, idle);
}

}  // namespace httpd
