#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/ip/tcp.hpp>

#include "httpd/server/tls_conn_stream.h"
#include "tls/context_holder.h"

namespace httpd {

// How long a new connection on the HTTPS port has for its handshake, or for
// the head of the plain-HTTP request that is redirected. A client that says
// nothing, or trickles, holds a descriptor and an SSL no longer than this.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};

// StartTlsAccept serves the start of a connection accepted on the HTTPS
// port, on the socket's loop, without a coroutine: it looks at the first
// bytes without taking them (MSG_PEEK), then
// - for a TLS handshake, runs it with a context of holder's current one and
//   gives the finished stream to ready;
// - for a plain-HTTP request, reads its head and answers it with a 307 to the
//   same URL with https:// (or a 400 where its Host cannot go into one), then
//   closes;
// - for anything else, or on a failure or the timeout, closes.
// holder must outlive the server's loops.
void StartTlsAccept(boost::asio::ip::tcp::socket sock, const tls::ContextHolder& holder,
                    std::function<void(TlsConnStream)> ready);

}  // namespace httpd
