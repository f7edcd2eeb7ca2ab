/*
 * Splits a Destination value into scheme, host, port and decoded path. ParseDestination checks the
 * raw text first, peels scheme and authority off a URL, and hands what is left to DecodePath.
 * Decoding comes last, so an escaped delimiter such as %3F or %2F cannot be taken for a real one.
 * On an error out may be partly filled and is not to be used.
 */
#include "dav/destination.h"

#include <charconv>

#include "base/ascii.h"

namespace dav {
namespace {

base::Error DecodePath(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "/a%2" the sign is at 2 and the size is 4, so 2 +
      // 2 >= 4 refuses it.
      if (i + 2 >= raw.size()) return base::Error("malformed escape in the path");
      const int hi = base::HexValue(raw[i + 1]);
      const int lo = base::HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return base::Error("malformed escape in the path");
      // For %20 this gives 2 * 16 + 0 = 32, a blank. The result is not decoded again, so %2541
      // becomes the text %41.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so that it catches %00, which the check on the raw value cannot see.
    if (c == '\0') return base::Error("NUL in the path");
    out += c;
  }
  return {};
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

base::Error ParseDestination(std::string_view value, Destination& out) {
  out = Destination{};
  value = base::TrimBlanks(value);
  if (value.find('\0') != std::string_view::npos) return base::Error("NUL in the destination");
  if (value.find_first_of("?#") != std::string_view::npos)
    return base::Error("a destination with a query or fragment");
  std::string_view path = value;
  if (!value.starts_with('/')) {
    const std::size_t colon = value.find("://");
    if (colon == std::string_view::npos || colon == 0)
      return base::Error("a destination neither a URL nor an absolute path");
    for (char c : value.substr(0, colon)) {
      if (!IsSchemeChar(c)) return base::Error("a destination with a malformed scheme");
    }
    out.scheme = base::AsciiLowerText(value.substr(0, colon));
    std::string_view rest = value.substr(colon + 3);
    // Without a slash the authority takes all of rest and path stays empty, which is refused
    // further down.
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos)
      return base::Error("a destination with user information");
    std::string_view host = authority;
    std::string_view port;
    // The colons of an IPv6 address must not be taken for the one before a port, so the bracket
    // decides where the host ends. For "[::1]:9" close is 4, host is "::1" and after is ":9",
    // which gives port "9".
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos)
        return base::Error("a destination with a malformed host");
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return base::Error("a destination with a malformed host");
        port = after.substr(1);
      }
    } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (host.empty()) return base::Error("a destination without a host");
    out.host = base::AsciiLowerText(host);
    if (!port.empty()) {
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
      // The end check refuses trailing text such as "80x", which from_chars alone would read as
      // 80.
      if (ec != std::errc() || end != port.data() + port.size() || out.port < 1 ||
          out.port > 65535) {
        return base::Error("a destination with a malformed port");
      }
    }
  } else if (value.starts_with("//")) {
    // Otherwise "//host/x" would pass as a local path although it names another host.
    return base::Error("a destination that names a host without a scheme");
  }
  if (path.empty()) return base::Error("a destination without a path");
  return DecodePath(path, out.path);
}

}  // namespace dav
