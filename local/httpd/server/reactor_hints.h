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
#include <sys/epoll.h>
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

// The reactor keeps private what the emptiness of a socket can be told
// from: its record of a descriptor (the events it registered, the events of
// the wake-up being handled, and try_speculative_, which it clears when an
// operation reports that it took all there was and sets at every event), and
// its epoll descriptor. An explicit instantiation may name private members;
// Steal hands them out through a friend function found by its tag.
template <class Tag, typename Tag::Type Member>
struct Steal {
  friend typename Tag::Type Get(Tag) { return Member; }
};
using Reactor = boost::asio::detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;
using DescriptorMutex = boost::asio::detail::conditionally_enabled_mutex;
struct TrySpeculativeTag {
  using Type = bool (DescriptorState::*)[Reactor::max_ops];
  friend Type Get(TrySpeculativeTag);
};
struct DescriptorMutexTag {
  using Type = DescriptorMutex DescriptorState::*;
  friend Type Get(DescriptorMutexTag);
};
struct RegisteredEventsTag {
  using Type = uint32_t DescriptorState::*;
  friend Type Get(RegisteredEventsTag);
};
struct WakeEventsTag {
  using Type = unsigned int boost::asio::detail::scheduler_operation::*;
  friend Type Get(WakeEventsTag);
};
struct EpollFdTag {
  using Type = int Reactor::*;
  friend Type Get(EpollFdTag);
};
template struct Steal<TrySpeculativeTag, &DescriptorState::try_speculative_>;
template struct Steal<DescriptorMutexTag, &DescriptorState::mutex_>;
template struct Steal<RegisteredEventsTag, &DescriptorState::registered_events_>;
template struct Steal<WakeEventsTag, &boost::asio::detail::scheduler_operation::task_result_>;
template struct Steal<EpollFdTag, &Reactor::epoll_fd_>;

// WakeEvents are the epoll events of the wake-up that state's reactor is
// handling now (a descriptor's record is the reactor's operation for it, and
// carries them as its result).
inline uint32_t WakeEvents(DescriptorState* state) {
  // The record's base is private: only a cast in this notation may name it.
  auto* op = (boost::asio::detail::scheduler_operation*)state;  // NOLINT
  return op->*Get(WakeEventsTag{});
}

// WaitOp completes at the descriptor's next readiness for reading. The reactor
// calls Perform when the wait starts (where it would try the operation at
// once) and at each event for the descriptor; only an event ends the wait.
// A wake-up that does not say the peer has shut down its side is reported as
// having taken all there was, which clears try_speculative_: from then until
// the next event, a read that comes back short proves the socket empty.
template <class Handler>
class WaitOp final : public boost::asio::detail::reactor_op {
 public:
  WaitOp(Handler h, DescriptorState* state)
      : reactor_op(boost::system::error_code(), &Perform, &Complete),
        handler_(std::move(h)),
        state_(state) {}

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
    auto* op = static_cast<WaitOp*>(base);
    if (op->starting) return not_done;
    // Called inside the reactor's handling of this descriptor's events.
    if (op->state_ == nullptr ||
        (WakeEvents(op->state_) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      return done;
    }
    return done_and_exhausted;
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
  DescriptorState* state_;
};

// WithDescriptor runs f on sock's record under its lock and gives what f
// gives, or fallback where the socket is not registered.
template <class F>
bool WithDescriptor(boost::asio::ip::tcp::socket& sock, bool fallback, F f) {
  DescriptorState* state = Access<boost::asio::ip::tcp::socket>::Implementation(sock).reactor_data_;
  if (state == nullptr) return fallback;
  DescriptorMutex::scoped_lock lock(state->*Get(DescriptorMutexTag{}));
  return f(*state);
}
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

// WatchPeerShutdown has the kernel report, with each of sock's events, when
// the peer has shut down its side (EPOLLRDHUP): one epoll_ctl the first
// time, nothing after. Only then can EmptySinceRead tell anything: a peer's
// FIN that came with its last request is seen by no short read.
inline void WatchPeerShutdown(boost::asio::ip::tcp::socket& sock) {
#if defined(HTTPD_REACTOR_HINTS)
  namespace d = reactor_hints_detail;
  d::WithDescriptor(sock, false, [&](d::DescriptorState& state) {
    uint32_t& events = state.*Get(d::RegisteredEventsTag{});
    if ((events & EPOLLRDHUP) != 0 || events == 0) return true;
    auto& reactor = boost::asio::use_service<d::Reactor>(
        boost::asio::query(sock.get_executor(), boost::asio::execution::context));
    epoll_event ev{};
    ev.events = events | EPOLLRDHUP;
    ev.data.ptr = &state;
    if (::epoll_ctl(reactor.*Get(d::EpollFdTag{}), EPOLL_CTL_MOD, sock.native_handle(), &ev) != 0) {
      return false;
    }
    events = ev.events;  // the reactor's own re-registrations keep it
    return true;
  });
#else
  (void)sock;
#endif
}

// NoteFullRead tells the reactor that a read on sock took all the room it
// was given: more may wait, so the socket is not known to be empty.
inline void NoteFullRead(boost::asio::ip::tcp::socket& sock) {
#if defined(HTTPD_REACTOR_HINTS)
  namespace d = reactor_hints_detail;
  d::WithDescriptor(sock, false, [](d::DescriptorState& state) {
    return (state.*Get(d::TrySpeculativeTag{}))[d::Reactor::read_op] = true;
  });
#else
  (void)sock;
#endif
}

// EmptySinceRead tells that sock is known to hold nothing to read: its
// peer's shutdowns are watched, its last wait ended with an event that
// reported none, every read since came back short, and no event has come
// since. Input that arrives later is an event of its own (sockets are
// registered edge-triggered), so a wait now misses nothing. False wherever
// the reactor cannot tell.
inline bool EmptySinceRead(boost::asio::ip::tcp::socket& sock) {
#if defined(HTTPD_REACTOR_HINTS)
  namespace d = reactor_hints_detail;
  return d::WithDescriptor(sock, false, [](d::DescriptorState& state) {
    return (state.*Get(d::RegisteredEventsTag{}) & EPOLLRDHUP) != 0 &&
           !(state.*Get(d::TrySpeculativeTag{}))[d::Reactor::read_op];
  });
#else
  (void)sock;
  return false;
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
  auto* op = new Op(std::forward<Handler>(handler), impl.reactor_data_);
  reactor.start_op(boost::asio::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_,
                   op, false, true);
  op->starting = false;
#else
  sock.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Handler>(handler));
#endif
}

}  // namespace httpd
