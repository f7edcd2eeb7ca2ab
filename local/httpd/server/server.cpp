#include "httpd/server/server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/usable_cpus.h"
#include "base/work_pool.h"
#include "httpd/server/connection.h"
#include "httpd/server/idle_registry.h"
#include "httpd/server/port_group.h"
#include "httpd/server/reactor_hints.h"
#include "httpd/server/tls_accept.h"

namespace httpd {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    host = v6.is_v4_mapped()
               ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string()
               : "[" + host + "]";
  }
  return host + ":" + std::to_string(ep.port());
}

std::string DelayText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// A failure to accept that goes away by itself: the process or system is out
// of descriptors or memory for a moment, or a peer gave up before accept.
bool IsTemporary(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// While descriptors are short, an accepted connection is to find at least
// this many free for its request: a file to serve, or an upload's directories
// and file.
constexpr int kHeadroom = 8;

// FreeDescriptors counts how many more descriptors the process could open, up
// to N, by duplicating fd that often (and closing the duplicates).
template <int N>
int FreeDescriptors(int fd) {
  int dups[N];
  int n = 0;
  while (n < N && (dups[n] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0) ++n;
  for (int i = 0; i < n; ++i) ::close(dups[i]);
  return n;
}

}  // namespace

struct Server::Impl {
  class Listener;

  explicit Impl(Handler h) : handler(std::move(h)) {}

  // Fail ends Serve with err, from any thread; the first failure counts.
  void Fail(base::Error err);

  Handler handler;
  // Shared by the connections of every loop; it outlives them.
  ServerBudgets budgets;
  PortGroup ports;
  std::uint16_t port = 0;
  std::string localText;
  const tls::ContextHolder* tls = nullptr;  // HTTPS when set
  // Run by Serve's caller, which only waits on it for Stop or a failure.
  boost::asio::io_context ioc{1};
  // The idle connections of each loop. Declared before the loops, so that
  // connections that go with them still find their lists.
  std::unique_ptr<IdleRegistry> idle;
  // Each serving loop is run by one thread and serves the connections it
  // accepts for their whole life, so a connection never waits for a lock that
  // another thread's connections hold.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  // One a loop; declared after the loops, so that they go first.
  std::vector<std::unique_ptr<Listener>> listeners;
  // Where requests have work done off their loops (workThreads). Declared
  // after them so that it goes first: its threads are joined while the loops
  // they report to still exist.
  std::unique_ptr<base::WorkPool> work;
  // Run on each serving thread before its loop starts (OnLoopStart).
  std::vector<std::function<void(boost::asio::io_context&)>> loopStart;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  base::Error acceptErr;
};

// Listener accepts the connections of one serving loop and serves them in
// that loop. Each loop has a listening socket of its own on the shared port
// (PortGroup), so a connection is registered and served by the thread that
// accepted it, with no hand-off between threads.
class Server::Impl::Listener {
 public:
  Listener(Impl& srv, boost::asio::io_context& loop, IdleRegistry::Loop& idle, int fd);
  // Accept waits for connections to accept; drained says that the last
  // accept4 failed with EAGAIN.
  void Accept(bool drained = false);

 private:
  void OnReadable(const boost::system::error_code& ec);
  void OnAcceptError(const boost::system::error_code& ec);
  // Room is what MakeRoom could do about an accept that failed for want of
  // descriptors: nothing (no loop has an idle connection), close some here
  // (try again now) or ask another loop to (it tries again shortly by itself).
  enum class Room { kNone, kNow, kSoon };
  Room MakeRoom(int err);
  // KeepHeadroom, right after an accept while descriptors are short, closes
  // idle connections if fewer than kHeadroom are free, so that the new
  // connection's request can open what it needs; and it ends the shortage
  // once twice that many are.
  void KeepHeadroom();
  void Start(int fd, const sockaddr_storage& peer, socklen_t peerLen);

  Impl& srv_;
  boost::asio::io_context& loop_;
  IdleRegistry::Loop& idle_;
  // The listening descriptor, held as a socket: accept4 is called on it
  // directly, so Asio only waits on it.
  tcp::socket acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds delay_{0};
};

Server::Server(Handler h) : impl_(std::make_unique<Impl>(std::move(h))) {}

Server::~Server() { Stop(); }

base::Error Server::Listen(std::string_view addr, const tls::ContextHolder* tls) {
  impl_->port = 0;
  impl_->tls = tls;
  if (auto err = impl_->ports.Open(addr)) return err;
  impl_->port = impl_->ports.Endpoint().port();
  impl_->localText = EndpointText(impl_->ports.Endpoint());
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

void Server::Impl::Fail(base::Error err) {
  std::lock_guard lock(mu);
  if (!acceptErr) acceptErr = std::move(err);
  ioc.stop();
}

Server::Impl::Listener::Listener(Impl& srv, boost::asio::io_context& loop, IdleRegistry::Loop& idle,
                                 int fd)
    : srv_(srv), loop_(loop), idle_(idle), acceptor_(loop), retry_(loop) {
  boost::system::error_code ec;
  acceptor_.assign(srv.ports.Endpoint().protocol(), fd, ec);
  if (ec) ::close(fd);
}

void Server::Impl::Listener::Accept(bool drained) {
  auto onReadable = [this](const boost::system::error_code& ec) { OnReadable(ec); };
  if (drained) {
    AsyncWaitAfterDrain(acceptor_, std::move(onReadable));
  } else {
    acceptor_.async_wait(tcp::socket::wait_read, std::move(onReadable));
  }
}

void Server::Impl::Listener::OnReadable(const boost::system::error_code& ec) {
  if (ec) {
    if (ec == boost::asio::error::operation_aborted && !acceptor_.is_open()) return;
    OnAcceptError(ec);
    return;
  }
  // Take what is pending, a bounded number at a time so that the loop's
  // other connections get their turn meanwhile.
  bool drained = false;
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Non-blocking from the start: the connection does its own reads and
    // writes, which rely on that.
    int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        drained = true;
        break;
      }
      if (err == ECONNABORTED || err == EINTR) continue;  // that one is gone; take the next
      if (err == EMFILE || err == ENFILE) {
        const Room room = MakeRoom(err);
        if (room == Room::kNow) continue;
        if (room == Room::kSoon) return;
      }
      OnAcceptError(boost::system::error_code(err, boost::system::system_category()));
      return;
    }
    delay_ = 0ms;
    if (srv_.idle->Short()) KeepHeadroom();
    Start(fd, peer, len);
  }
  Accept(drained);
}

Server::Impl::Listener::Room Server::Impl::Listener::MakeRoom(int err) {
  if (idle_.CloseOldest(err) > 0) return Room::kNow;
  if (!idle_.AskAnother(err)) return Room::kNone;
  // The other loop closes them when it next runs.
  retry_.expires_after(1ms);
  retry_.async_wait([this](const boost::system::error_code& e) {
    if (!e) Accept();
  });
  return Room::kSoon;
}

void Server::Impl::Listener::KeepHeadroom() {
  const int free = FreeDescriptors<2 * kHeadroom>(acceptor_.native_handle());
  if (free == 2 * kHeadroom) {
    srv_.idle->SetShort(false);
  } else if (free < kHeadroom && idle_.CloseOldest(EMFILE) == 0) {
    idle_.AskAnother(EMFILE);
  }
}

void Server::Impl::Listener::OnAcceptError(const boost::system::error_code& ec) {
  if (!IsTemporary(ec)) {
    srv_.Fail(
        base::Error("accept tcp " + srv_.localText + ": accept4: " + LowerFirst(ec.message())));
    return;
  }
  delay_ = delay_.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1s);
  base::Log("http: Accept error: accept tcp " + srv_.localText +
            ": accept4: " + LowerFirst(ec.message()) + "; retrying in " + DelayText(delay_));
  retry_.expires_after(delay_);
  retry_.async_wait([this](const boost::system::error_code& e) {
    if (!e) Accept();
  });
}

void Server::Impl::Listener::Start(int fd, const sockaddr_storage& peerAddr, socklen_t peerLen) {
  tcp::endpoint peer;
  std::memcpy(peer.data(), &peerAddr, peerLen);
  peer.resize(peerLen);
  boost::system::error_code err;
  tcp::socket s(loop_);
  s.assign(peer.protocol(), fd, err);
  if (err) {
    ::close(fd);
    return;
  }
  MarkAccepted(s);
  if (srv_.tls != nullptr) {
    StartTlsAccept(std::move(s), *srv_.tls,
                   [&srv = srv_, &idle = idle_, peer = EndpointText(peer)](TlsConnStream stream) {
                     MakeConnection(std::move(stream), srv.handler, peer, srv.budgets,
                                    srv.work.get(), &idle)
                         ->Start();
                   });
    return;
  }
  MakeConnection(TcpConnStream(std::move(s)), srv_.handler, EndpointText(peer), srv_.budgets,
                 srv_.work.get(), &idle_)
      ->Start();
}

void Server::OnLoopStart(std::function<void(boost::asio::io_context&)> hook) {
  impl_->loopStart.push_back(std::move(hook));
}

base::Error Server::Serve(unsigned threads) {
  if (impl_->port == 0) return base::Error("http: Serve called before Listen");
  // One loop a CPU the process may use, not a core of the machine: pinned
  // or under a quota, more loops would only take turns.
  if (threads == 0) threads = base::UsableCpus();
  // sendfile(2) has no MSG_NOSIGNAL: a peer that is gone must give EPIPE, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Its thread is started now: out of descriptors or memory later, the first
  // line logged might not get one.
  base::StartLog();
  for (unsigned i = 0; i < threads; ++i) {
    auto loop = std::make_unique<boost::asio::io_context>(1);
    // A loop makes its event set with its first socket; make it now, as
    // later the process may have no descriptor to spare.
    tcp::socket warmUp(*loop);
    impl_->loops.push_back(std::move(loop));
  }
  std::vector<boost::asio::io_context*> loops;
  for (auto& loop : impl_->loops) loops.push_back(loop.get());
  impl_->idle = std::make_unique<IdleRegistry>(loops);
  if (auto err = impl_->ports.Grow(threads)) return err;
  std::vector<int> fds = impl_->ports.Release();
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = true;
  }
  // One CPU thread a loop, as compression keeps a core busy; as many again for
  // blocking work, which mostly waits, so that a few removals of big trees or
  // fsyncs behind a slow disk leave the others room.
  impl_->work = std::make_unique<base::WorkPool>(threads, threads);
  for (std::size_t i = 0; i < impl_->loops.size(); ++i) {
    impl_->listeners.push_back(
        std::make_unique<Impl::Listener>(*impl_, *impl_->loops[i], impl_->idle->At(i), fds[i]));
    impl_->listeners.back()->Accept();
  }
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < impl_->loops.size(); ++i) {
    pool.emplace_back([&l = *impl_->loops[i], &idle = impl_->idle->At(i),
                       &hooks = impl_->loopStart] {
      auto guard = boost::asio::make_work_guard(l);  // a loop without connections waits for some
      idle.BindToThisThread();
      for (const auto& hook : hooks) hook(l);
      l.run();
    });
  }
  {
    auto guard = boost::asio::make_work_guard(impl_->ioc);  // until Stop or a failure
    impl_->ioc.run();
  }
  for (auto& loop : impl_->loops) loop->stop();
  for (auto& t : pool) t.join();

  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
  impl_->cv.notify_all();
  if (impl_->acceptErr) return impl_->acceptErr;
  return base::Error("http: Server closed");
}

void Server::Stop() {
  impl_->ioc.stop();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
}

}  // namespace httpd
