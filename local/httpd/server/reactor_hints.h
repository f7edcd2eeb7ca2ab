#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

// Asio's reactor pays for what it cannot know about a descriptor it is given:
// that accept4 made it non-blocking already (an ioctl at the first wait), that
// no duplicate of it exists (an epoll_ctl to remove it before close, which
// close does by itself), and that it was read until it had nothing more (an
// epoll_ctl to re-register it at every wait, although it is registered
// edge-triggered). These hints tell it, where the reactor is the epoll one of
// the Asio this was written against; elsewhere, or built with
// HTTPD_NO_REACTOR_HINTS (the TALLOWBIN_REACTOR_HINTS option off), they change
// nothing.
#if !defined(HTTPD_NO_REACTOR_HINTS) && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_VERSION / 100 == 1081
#define HTTPD_REACTOR_HINTS 1
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#endif

namespace httpd {

namespace reactor_hints_detail {

#if defined(HTTPD_REACTOR_HINTS)
// Access reaches the reactor's registration of a socket, which Asio keeps
// protected in basic_socket.
template <class Object>
struct Access : Object {
  static auto& Implementation(Object& o) { return (o.*(&Access::impl_)).get_implementation(); }
};

// WaitOp completes at the descriptor's next readiness for reading. The reactor
// calls Perform when the wait starts (where it would try the operation at
// once) and at each event for the descriptor; only an event ends the wait.
template <class Handler>
class WaitOp final : public boost::asio::detail::reactor_op {
 public:
  explicit WaitOp(Handler h)
      : reactor_op(boost::system::error_code(), &Perform, &Complete), handler_(std::move(h)) {}

  bool starting = true;

  // An idle keep-alive connection starts a wait for each request: the
  // memory of ended ones is kept for the next, by the thread that ended
  // them (a loop's waits start and end on its one thread), a few at most.
  static void* operator new(std::size_t n) {
    Spares& s = ThreadSpares();
    return s.n > 0 ? s.slot[--s.n] : ::operator new(n);
  }
  static void operator delete(void* p) noexcept {
    Spares& s = ThreadSpares();
    if (s.n < Spares::kSlots) {
      s.slot[s.n++] = p;
    } else {
      ::operator delete(p);
    }
  }

 private:
  struct Spares {
    static constexpr std::size_t kSlots = 64;
    void* slot[kSlots];
    std::size_t n = 0;
    ~Spares() {
      while (n > 0) ::operator delete(slot[--n]);
    }
  };
  static Spares& ThreadSpares() {
    thread_local Spares spares;
    return spares;
  }

  static status Perform(reactor_op* base) {
    return static_cast<WaitOp*>(base)->starting ? not_done : done;
  }

  // owner is null when the loop goes with the wait pending: the handler is
  // then dropped uncalled, as Asio does with its own operations.
  static void Complete(void* owner, boost::asio::detail::scheduler_operation* base,
                       const boost::system::error_code&, std::size_t) {
    std::unique_ptr<WaitOp> op(static_cast<WaitOp*>(base));
    const boost::system::error_code ec = op->ec_;
    Handler h(std::move(op->handler_));
    op.reset();
    if (owner != nullptr) std::move(h)(ec);
  }

  Handler handler_;
};
#endif

}  // namespace reactor_hints_detail

// MarkAccepted tells the reactor that sock holds a descriptor that accept4
// has just made, with SOCK_NONBLOCK.
inline void MarkAccepted(boost::asio::ip::tcp::socket& sock) {
#if defined(HTTPD_REACTOR_HINTS)
  namespace ops = boost::asio::detail::socket_ops;
  auto& impl = reactor_hints_detail::Access<boost::asio::ip::tcp::socket>::Implementation(sock);
  impl.state_ =
      static_cast<ops::state_type>((impl.state_ | ops::internal_non_blocking) & ~ops::possible_dup);
#else
  (void)sock;
#endif
}

// AsyncWaitAfterDrain calls handler(ec) once sock is ready to read (for a
// listening socket: has a connection to accept), with operation_aborted when
// it is closed first. Call it only right after a read or accept4 on sock
// failed with EAGAIN: then whatever comes later is reported to the loop by
// itself, and the wait skips re-registering the socket.
template <class Handler>
void AsyncWaitAfterDrain(boost::asio::ip::tcp::socket& sock, Handler&& handler) {
#if defined(HTTPD_REACTOR_HINTS)
  using Op = reactor_hints_detail::WaitOp<std::decay_t<Handler>>;
  auto& impl = reactor_hints_detail::Access<boost::asio::ip::tcp::socket>::Implementation(sock);
  auto& reactor = boost::asio::use_service<boost::asio::detail::epoll_reactor>(
      boost::asio::query(sock.get_executor(), boost::asio::execution::context));
  auto* op = new Op(std::forward<Handler>(handler));
  reactor.start_op(boost::asio::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_,
                   op, false, true);
  op->starting = false;
#else
  sock.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Handler>(handler));
#endif
}

}  // namespace httpd
