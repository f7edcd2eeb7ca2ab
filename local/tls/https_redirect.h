#pragma once

#include <string>
#include <string_view>

namespace tls {

// HttpsRedirectAnswer is the whole answer (status line, headers, body) to a
// plain-HTTP request that arrived on the HTTPS port: a 307 to "https://" +
// host + target, so the browser asks again over TLS at the same host and
// port. 307 keeps the method and body as 308 would (a POST upload stays a
// POST), but is not remembered for good: browsers keep a 308 in their cache
// with no end, and would go on sending this host:port to https after the
// owner turned HTTPS off.
//
// host is the Host header's value; it must be host[:port] (a name of
// letters, digits, '-', '.', '_', '~'; an IPv4 address; or an IPv6 address in
// brackets; a port of at most five digits), or the answer is a 400 saying to
// use https: so nothing from it can end the Location header or point it at
// another authority ("a@b", "a/b"). target is the request target: in origin
// form ("/path?query"), its bytes outside printable ASCII percent-encoded;
// any other form gets the 400 too. A HEAD gets no body. Every answer closes
// the connection, whose request body is not read.
std::string HttpsRedirectAnswer(std::string_view method, std::string_view host,
                                std::string_view target);

// ValidRedirectHost tells whether host is a Host value HttpsRedirectAnswer
// puts into its Location.
bool ValidRedirectHost(std::string_view host);

}  // namespace tls
