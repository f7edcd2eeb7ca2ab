#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tls {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// TlsConfig is a certificate with its chain and the private key that belongs
// to it, as read from the two PEM files that the settings tlscert and tlskey
// name. Both may be one file holding both.
struct TlsConfig {
  std::string certPath;
  std::string keyPath;
  X509Ptr leaf;                // the first certificate of certPath
  std::vector<X509Ptr> chain;  // the ones after it, in file order
  EvpPkeyPtr key;
  std::time_t notBefore = 0;  // the leaf's validity
  std::time_t notAfter = 0;

  // Serial is the leaf's serial number in upper-case hexadecimal ("1A2B").
  std::string Serial() const;

  // ValidityWarning is "" while the leaf is valid at now, or a line for the
  // log saying that it has expired or is not valid yet. Such a certificate is
  // served all the same, as nginx does: a renewal that comes late should make
  // browsers warn, not take the server down.
  std::string ValidityWarning(std::time_t now) const;
};

// LoadTlsConfig reads certPath and keyPath into out. Errors, each naming the
// setting and the file: one path given without the other; a file that cannot
// be read; a certificate file without a PEM certificate; a key file without
// a PEM private key; a key encrypted with a passphrase (the server starts
// unattended and asks no one); a key that does not belong to the leaf.
base::Error LoadTlsConfig(std::string_view certPath, std::string_view keyPath, TlsConfig& out);

}  // namespace tls
