#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace httpd {

// PortGroup opens the server's listening sockets: any number of them on one
// address and port, bound with SO_REUSEPORT so that the kernel spreads new
// connections over them, one socket per serving loop.
//
// SO_REUSEPORT would also let another process of the same user bind the port
// unnoticed and take a share of its connections. So Open first binds the
// address without it, which fails as any second listener would while anybody
// listens there; and it holds a lock named after the address (an abstract
// Unix socket, released with the process) from that check on, so that two
// servers that start at the same moment cannot both pass it.
class PortGroup {
 public:
  PortGroup() = default;
  ~PortGroup();
  PortGroup(const PortGroup&) = delete;
  PortGroup& operator=(const PortGroup&) = delete;

  // Open opens the first socket at addr (":8100", ":", "127.0.0.1:0",
  // "[::1]:0"); an empty host means every interface, IPv4 and IPv6. Errors
  // are in the listener's words: "listen tcp :8100: bind: address already in
  // use".
  base::Error Open(std::string_view addr);
  // Grow opens sockets on the same address and port until there are n.
  base::Error Grow(std::size_t n);
  // Release hands the listening descriptors to the caller, which closes them.
  std::vector<int> Release();

  // The bound address, with the port the system picked for port 0.
  const boost::asio::ip::tcp::endpoint& Endpoint() const { return ep_; }

 private:
  base::Error OpenOne(int& fd);
  void CloseAll();

  std::string listenText_;  // "listen tcp ADDR: ", in front of every error
  boost::asio::ip::tcp::endpoint ep_;
  bool dualStack_ = false;
  int lock_ = -1;
  std::vector<int> fds_;
};

}  // namespace httpd
