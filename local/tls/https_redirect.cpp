/*
 * Turns a request's method, Host value and target into one complete response string, with no I/O
 * and no kept state. HttpsRedirectAnswer checks host and target first, since both are copied into
 * a header; if either fails, the 400 it returns contains neither. The small predicates define the
 * accepted characters, and answer does the framing for both outcomes.
 */
#include "tls/https_redirect.h"

#include "base/ascii.h"

namespace tls {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return base::HexValue(c) >= 0; }

// IPv4 addresses pass here too, as digits and dots; ':', '@', '/', '%' and control bytes are
// outside the list.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

bool validIpv6Literal(std::string_view v) {  // between the brackets
  if (v.size() < 2 || v.size() > 45) return false;
  for (char c : v) {
    if (!isHex(c) && c != ':' && c != '.') return false;
  }
  // Hex digits alone, as in "[ab]", pass the loop, so a colon is required too.
  return v.find(':') != std::string_view::npos;
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::string answer(std::string_view status, std::string_view location, std::string_view method,
                   std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\n";
  if (!location.empty()) {
    out += "Location: ";
    out += location;
    out += "\r\n";
  }
  // HEAD keeps the Content-Length of the body it leaves out.
  const bool head = method == "HEAD";
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  if (!head) out += body;
  return out;
}

}  // namespace

bool ValidRedirectHost(std::string_view host) {
  std::string_view port;
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    // For "[::1]:8100" close is 4, so substr(1, 3) is "::1" and rest is ":8100".
    if (close == std::string_view::npos || !validIpv6Literal(host.substr(1, close - 1))) {
      return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && validPort(rest.substr(1));
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!validPort(port)) return false;
  }
  // ":8100" gets here with an empty name and fails.
  return validName(name);
}

std::string HttpsRedirectAnswer(std::string_view method, std::string_view host,
                                std::string_view target) {
  if (!ValidRedirectHost(host) || target.empty() || target.front() != '/') {
    return answer("400 Bad Request", "", method, "This port serves HTTPS: use https://\n");
  }
  std::string location = "https://";
  location += host;
  for (char c : target) {
    // Where char is signed, a byte such as 0xC3 would be negative and index kUpperHex wrongly;
    // unsigned, it gives 12 and 3, so "%C3". A '%' passes unchanged, so escapes already in the
    // target are not encoded twice.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      constexpr char kUpperHex[] = "0123456789ABCDEF";
      location += '%';
      location += kUpperHex[u >> 4];
      location += kUpperHex[u & 15];
    } else {
      location += c;
    }
  }
  return answer("307 Temporary Redirect", location, method,
                "This port serves HTTPS: " + location + "\n");
}

}  // namespace tls
