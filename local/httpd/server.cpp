#include "httpd/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "base/work_pool.h"
#include "httpd/connection.h"
#include "httpd/listen_address.h"

namespace httpd {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = base::AsciiLower(s[0]);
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

// AcceptedSocket is a connection on its way from the accepting loop to the
// loop that serves it; it closes the descriptor if it never gets there.
struct AcceptedSocket {
  AcceptedSocket() = default;
  AcceptedSocket(AcceptedSocket&& o) noexcept
      : fd(std::exchange(o.fd, -1)), peer(o.peer), peerLen(o.peerLen) {}
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;
  ~AcceptedSocket() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }

  int fd = -1;
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
};

int ListenBacklog() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (f >> n && n > 0) return n;
  return 4096;
}

}  // namespace

struct Server::Impl {
  explicit Impl(Handler h) : handler(std::move(h)) {}

  void Accept();
  void OnReadable(const boost::system::error_code& ec);
  void OnAcceptError(const boost::system::error_code& ec);
  void Hand(AcceptedSocket sock);

  Handler handler;
  std::vector<std::function<void(boost::asio::io_context&)>> loopStart;
  // Shared by the connections of every loop; it outlives them.
  HeadBudget headBudget;
  // The accepting loop, run by Serve's caller. It only accepts and hands each
  // socket to a serving loop, so a request that keeps its loop busy delays
  // no accept.
  boost::asio::io_context ioc{1};
  // Each serving loop is run by one thread and serves the connections handed
  // to it for their whole life, so a connection never waits for a lock that
  // another thread's connections hold.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  // Where requests have work done off their loops, one thread per core as the
  // loops have. Declared after them so that it goes first: its threads are
  // joined while the loops they report to still exist.
  std::unique_ptr<base::WorkPool> work;
  std::size_t next = 0;
  tcp::acceptor acceptor{ioc};
  boost::asio::steady_timer retry{ioc};
  std::chrono::milliseconds delay{0};
  std::string localText;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  base::Error acceptErr;
};

Server::Server(Handler h) : impl_(std::make_unique<Impl>(std::move(h))) {}

Server::~Server() { Stop(); }

base::Error Server::Listen(std::string_view addr) {
  ListenAddress la;
  if (auto err = ParseListenAddress(addr, la)) return err;
  const std::string listenText = "listen tcp " + std::string(addr) + ": ";

  tcp::endpoint ep;
  bool dualStack = false;
  if (la.host.empty()) {
    dualStack = true;
    ep = tcp::endpoint(tcp::v6(), la.port);
  } else {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(la.host == "localhost" ? "127.0.0.1" : la.host, ec);
    if (ec) return base::Error("listen tcp: lookup " + la.host + ": no such host");
    ep = tcp::endpoint(ip, la.port);
  }

  tcp::acceptor& a = impl_->acceptor;
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  if (ec && dualStack) {
    // A host without IPv6 still serves IPv4.
    ep = tcp::endpoint(tcp::v4(), la.port);
    a.open(ep.protocol(), ec);
  }
  if (ec) return base::Error(listenText + "socket: " + LowerFirst(ec.message()));
  if (ep.protocol() == tcp::v6()) {
    a.set_option(boost::asio::ip::v6_only(!dualStack), ec);
  }
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    a.close();
    return base::Error(listenText + "bind: " + LowerFirst(ec.message()));
  }
  a.listen(ListenBacklog(), ec);
  if (ec) {
    a.close();
    return base::Error(listenText + "listen: " + LowerFirst(ec.message()));
  }
  impl_->localText = EndpointText(a.local_endpoint(ec));
  return {};
}

std::uint16_t Server::Port() const {
  boost::system::error_code ec;
  if (!impl_->acceptor.is_open()) return 0;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::OnLoopStart(std::function<void(boost::asio::io_context&)> hook) {
  impl_->loopStart.push_back(std::move(hook));
}

void Server::Impl::Accept() {
  acceptor.async_wait(tcp::acceptor::wait_read,
                      [this](const boost::system::error_code& ec) { OnReadable(ec); });
}

void Server::Impl::OnReadable(const boost::system::error_code& ec) {
  if (ec) {
    if (ec == boost::asio::error::operation_aborted && !acceptor.is_open()) return;
    OnAcceptError(ec);
    return;
  }
  // Take every pending connection before waiting again.
  for (;;) {
    AcceptedSocket sock;
    socklen_t len = sizeof sock.peer;
    sock.fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&sock.peer), &len,
                        SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock.fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == ECONNABORTED || errno == EINTR) continue;  // that one is gone; take the next
      OnAcceptError(boost::system::error_code(errno, boost::system::system_category()));
      return;
    }
    sock.peerLen = len;
    delay = 0ms;
    Hand(std::move(sock));
  }
  Accept();
}

void Server::Impl::OnAcceptError(const boost::system::error_code& ec) {
  if (!IsTemporary(ec)) {
    std::lock_guard lock(mu);
    acceptErr = base::Error("accept tcp " + localText + ": accept4: " + LowerFirst(ec.message()));
    ioc.stop();
    return;
  }
  delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
  base::Log("http: Accept error: accept tcp " + localText +
            ": accept4: " + LowerFirst(ec.message()) + "; retrying in " + DelayText(delay));
  retry.expires_after(delay);
  retry.async_wait([this](const boost::system::error_code& e) {
    if (!e) Accept();
  });
}

void Server::Impl::Hand(AcceptedSocket sock) {
  // The serving loop registers the socket itself: its own event set is
  // touched by its own thread only.
  boost::asio::io_context& loop = *loops[next++ % loops.size()];
  boost::asio::post(loop, [this, &loop, sock = std::move(sock)]() mutable {
    tcp::endpoint peer;
    std::memcpy(peer.data(), &sock.peer, sock.peerLen);
    peer.resize(sock.peerLen);
    boost::system::error_code err;
    tcp::socket s(loop);
    s.assign(peer.protocol(), sock.Release(), err);
    if (err) return;
    // accept4 made it non-blocking; the connection does its own reads and
    // writes, which rely on that.
    s.set_option(tcp::no_delay(true), err);
    std::make_shared<Connection>(std::move(s), handler, EndpointText(peer), headBudget, work.get())
        ->Start();
  });
}

base::Error Server::Serve(unsigned threads) {
  if (!impl_->acceptor.is_open()) return base::Error("http: Serve called before Listen");
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // sendfile(2) has no MSG_NOSIGNAL: a peer that is gone must give EPIPE, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = true;
  }
  for (unsigned i = 0; i < threads; ++i) {
    auto loop = std::make_unique<boost::asio::io_context>(1);
    // A loop makes its event set with its first socket; make it now, as
    // later the process may have no descriptor to spare.
    tcp::socket warmUp(*loop);
    impl_->loops.push_back(std::move(loop));
  }
  impl_->work = std::make_unique<base::WorkPool>(threads);
  boost::system::error_code ec;
  impl_->acceptor.non_blocking(true, ec);
  impl_->Accept();
  std::vector<std::thread> pool;
  for (auto& loop : impl_->loops) {
    pool.emplace_back([&l = *loop, &hooks = impl_->loopStart] {
      auto guard = boost::asio::make_work_guard(l);  // a loop without connections waits for some
      for (const auto& hook : hooks) hook(l);
      l.run();
    });
  }
  impl_->ioc.run();
  impl_->ioc.stop();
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
