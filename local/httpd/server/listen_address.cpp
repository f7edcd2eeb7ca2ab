/*
 * Splits a listen address into host and port by string views into the input, and copies them to
 * the result only once the whole address has passed. The result is reset at the start, so a failed
 * parse leaves an empty host and port 0.
 */
#include "httpd/server/listen_address.h"

namespace httpd {
namespace {

base::Error AddressError(std::string_view addr, std::string_view why) {
  return base::Error("listen tcp: address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

base::Error ParseListenAddress(std::string_view addr, ListenAddress& out) {
  out = ListenAddress{};
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr[0] == '[') {
    std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return AddressError(addr, "missing ']' in address");
    // For "[::1]:9000" end is 4, so the host is "::1" and the rest is ":9000".
    host = addr.substr(1, end - 1);
    std::string_view rest = addr.substr(end + 1);
    if (rest.empty()) return AddressError(addr, "missing port in address");
    if (rest[0] != ':') return AddressError(addr, "unexpected ']' in address");
    port = rest.substr(1);
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return AddressError(addr, "missing port in address");
    host = addr.substr(0, colon);
    // The last colon splits off the port, so "::9000" leaves ":" as host and is refused here.
    if (host.find(':') != std::string_view::npos) {
      return AddressError(addr, "too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return AddressError(addr, "unexpected '[' in address");
    }
    port = addr.substr(colon + 1);
  }
  // Catches what the split let through, such as "[::1]:80:90", whose port part is "80:90".
  if (port.find_first_of("[]:") != std::string_view::npos) {
    return AddressError(addr, "too many colons in address");
  }
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return AddressError(addr, "invalid port");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot overflow however long the
    // port is. An empty port skips the loop and stays 0.
    if (value > 65535) return AddressError(addr, "invalid port");
  }
  out.host.assign(host);
  out.port = static_cast<std::uint16_t>(value);
  return {};
}

}  // namespace httpd
