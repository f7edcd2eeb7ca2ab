#include "httpd/server/port_group.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <utility>

#include "base/errno_text.h"
#include "httpd/server/listen_address.h"

namespace httpd {
namespace {

using boost::asio::ip::tcp;

int ListenBacklog() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (f >> n && n > 0) return n;
  return 4096;
}

// Socket opens a TCP socket for ep with the options every socket at the
// address has; reusePort only for the group's own. On failure it returns -1
// and says which step failed.
int Socket(const tcp::endpoint& ep, bool dualStack, bool reusePort, const char*& step) {
  step = "socket";
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (ep.protocol() == tcp::v6()) {
    const int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // A restarted server binds while connections of the last one linger in
  // TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted connections inherit it, which saves setting it on each: small
  // writes of a response go out at once, not after the peer's delayed ACK.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    step = "setsockopt";
  } else {
    step = "bind";
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return fd;
  }
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

PortGroup::~PortGroup() {
  CloseAll();
  if (lock_ >= 0) ::close(lock_);
}

void PortGroup::CloseAll() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

base::Error PortGroup::Open(std::string_view addr) {
  CloseAll();
  if (lock_ >= 0) ::close(std::exchange(lock_, -1));
  ListenAddress la;
  if (auto err = ParseListenAddress(addr, la)) return err;
  listenText_ = "listen tcp " + std::string(addr) + ": ";
  dualStack_ = la.host.empty();
  if (dualStack_) {
    ep_ = tcp::endpoint(tcp::v6(), la.port);
  } else {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(la.host == "localhost" ? "127.0.0.1" : la.host, ec);
    if (ec) return base::Error("listen tcp: lookup " + la.host + ": no such host");
    ep_ = tcp::endpoint(ip, la.port);
  }

  // The check: a plain bind, as a listener without SO_REUSEPORT makes it.
  const char* step = nullptr;
  int probe = Socket(ep_, dualStack_, false, step);
  if (probe < 0 && dualStack_ && std::strcmp(step, "socket") == 0) {
    // A host without IPv6 still serves IPv4.
    ep_ = tcp::endpoint(tcp::v4(), la.port);
    probe = Socket(ep_, dualStack_, false, step);
  }
  if (probe < 0) return base::Error(listenText_ + step + ": " + base::ErrnoText(errno));
  struct CloseProbe {
    int fd;
    ~CloseProbe() {
      if (fd >= 0) ::close(fd);
    }
  } closeProbe{probe};
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    ep_.port(ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(bound).sin_port));
  }

  // The lock, for this address and port.
  lock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lock_ < 0) return base::Error(listenText_ + "socket: " + base::ErrnoText(errno));
  const std::string name =
      "tallowbin listen tcp " + ep_.address().to_string() + " port " + std::to_string(ep_.port());
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path + 1, name.data(), std::min(name.size(), sizeof un.sun_path - 1));
  const auto unLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                            std::min(name.size(), sizeof un.sun_path - 1));
  if (::bind(lock_, reinterpret_cast<sockaddr*>(&un), unLen) != 0) {
    const int err = errno;
    ::close(std::exchange(lock_, -1));
    return base::Error(listenText_ + "bind: " + base::ErrnoText(err));
  }

  // The first socket of the group binds while the check's socket still holds
  // the port (neither listens, both allow reuse), so nobody else can take the
  // port in between; it listens once the check's socket is gone.
  step = nullptr;
  int fd = Socket(ep_, dualStack_, true, step);
  if (fd < 0) return base::Error(listenText_ + step + ": " + base::ErrnoText(errno));
  fds_.push_back(fd);
  ::close(std::exchange(closeProbe.fd, -1));
  if (::listen(fd, ListenBacklog()) != 0) {
    const int err = errno;
    CloseAll();
    return base::Error(listenText_ + "listen: " + base::ErrnoText(err));
  }
  return {};
}

base::Error PortGroup::OpenOne(int& fd) {
  const char* step = nullptr;
  fd = Socket(ep_, dualStack_, true, step);
  if (fd < 0) return base::Error(listenText_ + step + ": " + base::ErrnoText(errno));
  if (::listen(fd, ListenBacklog()) != 0) {
    const int err = errno;
    ::close(fd);
    fd = -1;
    return base::Error(listenText_ + "listen: " + base::ErrnoText(err));
  }
  return {};
}

base::Error PortGroup::Grow(std::size_t n) {
  if (lock_ < 0) return base::Error("http: Serve called before Listen");
  while (fds_.size() < n) {
    int fd = -1;
    if (auto err = OpenOne(fd)) return err;
    fds_.push_back(fd);
  }
  return {};
}

std::vector<int> PortGroup::Release() { return std::exchange(fds_, {}); }

}  // namespace httpd
