#include "tallowbin/deliberate_request.h"

#include <string_view>

#include "base/ascii.h"

namespace tallowbin {
namespace {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// defaultPort is the port a URL of this scheme means when it names none; 0 for
// a scheme that no page of this server can have.
unsigned defaultPort(std::string_view scheme) {
  if (base::EqualFold(scheme, "http")) return 80;
  if (base::EqualFold(scheme, "https")) return 443;
  return 0;
}

struct HostPort {
  std::string_view host;
  unsigned port = 0;  // 0: none given
};

// splitAuthority splits "host", "host:port", "[v6]" or "[v6]:port". An empty
// port ("host:") is no port, as RFC 3986 reads it. False when malformed.
bool splitAuthority(std::string_view a, HostPort& out) {
  std::string_view rest;
  if (a.starts_with('[')) {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    out.host = a.substr(0, close + 1);
    rest = a.substr(close + 1);
  } else {
    const std::size_t colon = a.rfind(':');
    out.host = a.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
  }
  if (out.host.empty()) return false;
  out.port = 0;
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() > 6) return false;
  for (char c : rest.substr(1)) {
    if (!isDigit(c)) return false;
    out.port = out.port * 10 + static_cast<unsigned>(c - '0');
  }
  return out.port <= 65535;
}

// sameOrigin tells whether an absolute http(s) URL, or a serialised origin,
// names this server as the client addressed it in Host. A Host without a port
// means the URL's scheme's default one: behind a TLS proxy the Host is
// "share.example" and the Origin "https://share.example".
bool sameOrigin(std::string_view url, std::string_view hostField) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const unsigned schemePort = defaultPort(url.substr(0, sep));
  if (schemePort == 0) return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  HostPort named, host;
  if (!splitAuthority(authority, named) || !splitAuthority(hostField, host)) return false;
  const unsigned namedPort = named.port ? named.port : schemePort;
  const unsigned hostPort = host.port ? host.port : schemePort;
  return namedPort == hostPort && base::EqualFold(named.host, host.host);
}

// isRelative tells a partial URI, which RFC 9110 allows as a Referer and which
// then names this server, from an absolute one: it has no "scheme:" in front.
bool isRelative(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return true;
  for (char c : url.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return true;
  }
  return false;
}

bool foreign(const httpd::Request& r) {
  const httpd::HeaderMap& h = r.header;
  for (std::string_view site : h.Values("Sec-Fetch-Site")) {
    site = base::TrimBlanks(site);
    if (!base::EqualFold(site, "same-origin") && !base::EqualFold(site, "none")) return true;
  }
  // "Origin: null" is an opaque origin (a sandboxed frame, a data: or file:
  // page), which is never this server's page; sameOrigin refuses it as it has
  // no "://".
  for (std::string_view origin : h.Values("Origin")) {
    origin = base::TrimBlanks(origin);
    if (!origin.empty() && !sameOrigin(origin, r.host)) return true;
  }
  for (std::string_view referer : h.Values("Referer")) {
    referer = base::TrimBlanks(referer);
    if (!referer.empty() && !isRelative(referer) && !sameOrigin(referer, r.host)) return true;
  }
  return false;
}

bool hasReferer(const httpd::HeaderMap& h) {
  for (std::string_view referer : h.Values("Referer")) {
    if (!base::TrimBlanks(referer).empty()) return true;
  }
  return false;
}

// A browser's navigation carries Upgrade-Insecure-Requests: 1 (every current
// browser, to any address), and Sec-Fetch-Mode: navigate where it sends fetch
// metadata at all (only to HTTPS and loopback, so not to a LAN address over
// plain HTTP). Safari sends no Sec-Fetch-User, so that is not asked for. A
// mirroring tool or spider sends the page it found the link on as Referer and
// neither of these.
bool notNavigation(const httpd::HeaderMap& h) {
  const bool hasMode = h.Has("Sec-Fetch-Mode");
  const bool navigate = base::EqualFold(base::TrimBlanks(h.Get("Sec-Fetch-Mode")), "navigate");
  // An <img>, a script's fetch or a prefetch is never a person's delete.
  if (hasMode && !navigate) return true;
  if (!hasReferer(h)) return false;
  return !navigate && base::TrimBlanks(h.Get("Upgrade-Insecure-Requests")) != "1";
}

bool fromBrowser(const httpd::HeaderMap& h) {
  for (std::string_view agent : h.Values("User-Agent")) {
    if (base::TrimBlanks(agent).starts_with("Mozilla/")) return true;
  }
  return false;
}

}  // namespace

Refusal deliberateRefusal(const httpd::Request& r, Operation op, const PageCookie& cookie) {
  // The connection serves a HEAD as GET; the request still says it was one.
  if (r.head || r.method == "HEAD") return Refusal::kHead;
  if (foreign(r)) return Refusal::kForeign;
  if (op == Operation::kDelete && notNavigation(r.header)) return Refusal::kNotNavigation;
  if (op == Operation::kDelete && fromBrowser(r.header) && !cookie.ShownBy(r.header))
    return Refusal::kNoPageCookie;
  return Refusal::kNone;
}

std::string_view refusalText(Refusal refusal, Operation op) {
  const bool upload = op == Operation::kUpload;
  switch (refusal) {
    case Refusal::kNone:
      return {};
    case Refusal::kHead:
      return upload ? "HEAD never uploads: POST the file to this URL\n"
                    : "HEAD never deletes: send GET to this URL to delete\n";
    case Refusal::kForeign:
      return upload ? "refused: this upload was sent by a page of another site; use the upload "
                      "form on the directory page, or POST the file to this URL directly\n"
                    : "refused: this delete was sent by a page of another site; press the "
                      "entry's delete button on the directory page, or request this URL "
                      "directly\n";
    case Refusal::kNotNavigation:
      return "refused: a delete link followed by a program, or loaded by a page, deletes "
             "nothing; press the entry's delete button on the directory page, or request this "
             "URL directly, without a Referer\n";
    case Refusal::kNoPageCookie:
      return "refused: a browser deletes only from the directory page; reload the page and "
             "press the entry's delete button, or request this URL with a client that is not a "
             "browser\n";
  }
  return {};
}

void writeRefusal(httpd::ResponseWriter& w, Refusal refusal, Operation op) {
  const std::string_view text = refusalText(refusal, op);
  if (text.empty()) return;
  httpd::HeaderMap& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-store");
  if (refusal == Refusal::kHead) {
    h.Set("Allow", "GET, POST");
    w.WriteHeader(405);
  } else {
    w.WriteHeader(403);
  }
  w.Write(text);
}

}  // namespace tallowbin
