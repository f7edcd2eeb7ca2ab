/*
 * Turns the machine's interface addresses into URLs and shows them in the log and on the terminal.
 * openUrls walks the system's list and has openUrl format each address it keeps; announceUrls
 * takes the finished list, logs it and draws its first URL. The order of the list therefore
 * matters: an IPv4 address, when there is one, is what the picture leads to.
 */
#include "tallowbin/open_urls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "tallowbin/qr_code.h"

namespace tallowbin {

std::string openUrl(const sockaddr* address, std::uint16_t port, bool https) {
  if (address == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = {};
  std::string host;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return "";
    host = text;
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return "";
    // The brackets keep the colons of fd00::2 apart from the one before the port.
    host = std::string("[") + text + "]";
  } else {
    return "";
  }
  return (https ? "https://" : "http://") + host + ":" + std::to_string(port) + "/";
}

std::vector<std::string> openUrls(std::uint16_t port, bool https) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> v4, v6;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists interfaces without an address with a null ifa_addr, so this test must come
    // before sa_family is read.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 ||
        (a->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      v4.push_back(openUrl(a->ifa_addr, port, https));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
        continue;
      }
      v6.push_back(openUrl(a->ifa_addr, port, https));
    }
  }
  ::freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

void announceUrls(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) base::Log(url + "\n");
  // A journal or a file has no use for the picture.
  if (urls.empty() || ::isatty(STDERR_FILENO) != 1) return;
  const std::string qr = qrTerminal(urls.front());
  // The picture goes after the lines, undated, so that it stays square.
  base::FlushLog();
  std::fwrite(qr.data(), 1, qr.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tallowbin
