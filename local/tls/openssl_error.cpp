/*
 * Turns OpenSSL's queued errors into one message, copied into a string before the queue is
 * cleared.
 */
#include "tls/openssl_error.h"

#include <openssl/err.h>

namespace tls {

std::string OpensslErrorText(const std::string& fallback) {
  const unsigned long first = ERR_peek_error();
  std::string text;
  if (first != 0) {
    const char* reason = ERR_reason_error_string(first);
    if (reason != nullptr) {
      text = reason;
    } else {
      // Codes without a registered reason get OpenSSL's generic formatted text.
      char buf[256];
      ERR_error_string_n(first, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text.empty() ? fallback : text;
}

}  // namespace tls
