#pragma once

#include <openssl/ssl.h>

#include <string_view>

namespace tls {

// KernelTlsOffered tells whether the kernel lists the tls upper-layer protocol
// among those a TCP socket may take (/proc/sys/net/ipv4/tcp_available_ulp).
// A kernel with tls as a module not yet loaded lists it only once something
// loads it: the kernel does on the first socket that asks for it, when the
// process may administer the network (CAP_NET_ADMIN).
bool KernelTlsOffered();

// KernelTlsOfferedIn is KernelTlsOffered for the file's text.
bool KernelTlsOfferedIn(std::string_view availableUlp);

// KernelTlsSends tells whether the kernel encrypts what ssl sends, which
// SSL_sendfile needs; it fails otherwise, and the file must go through
// SSL_write.
bool KernelTlsSends(SSL* ssl);

}  // namespace tls
