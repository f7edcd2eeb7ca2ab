/*
 * Answers two separate questions: whether the kernel lists tls, read anew from procfs on each
 * call, and whether one connection's write BIO has it in use.
 */
#include "tls/kernel_tls.h"

#include <openssl/bio.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tls {

bool KernelTlsOfferedIn(std::string_view availableUlp) {
  while (!availableUlp.empty()) {
    const std::size_t end = availableUlp.find_first_of(" \t\n");
    // Whole words are compared, so "ktls" is no match; without a separator, substr takes the rest.
    if (availableUlp.substr(0, end) == "tls") return true;
    if (end == std::string_view::npos) break;
    availableUlp.remove_prefix(end + 1);
  }
  return false;
}

bool KernelTlsOffered() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_available_ulp");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return KernelTlsOfferedIn(text);
}

bool KernelTlsSends(SSL* ssl) {
#ifdef OPENSSL_NO_KTLS
  (void)ssl;
  return false;
#else
  BIO* w = SSL_get_wbio(ssl);
  return w != nullptr && BIO_get_ktls_send(w);
#endif
}

}  // namespace tls
