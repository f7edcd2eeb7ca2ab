/*
 * Loads a server certificate, its chain and its private key from PEM files, and reports on them
 * afterwards. LoadTlsConfig checks that both paths are given, reads each file into memory, parses
 * it, and lastly checks that key and leaf belong together; the first failure ends the load. The
 * parsers tell an absent PEM block from a damaged one by looking at OpenSSL's error queue, so the
 * order of reading, peeking and clearing matters. Serial and ValidityWarning work on the loaded
 * result alone.
 */
#include "tls/tls_config.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/errno_text.h"
#include "base/quote.h"
#include "base/read_range.h"
#include "tls/openssl_error.h"

namespace tls {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// What a message calls a file: the setting that named it and the path.
std::string Named(std::string_view setting, std::string_view path) {
  return std::string(setting) + " " + base::Quote(path);
}

// readFile reads the whole file. Read here rather than by OpenSSL so that a
// failure carries its errno, which OpenSSL's file BIOs keep to themselves.
base::Error readFile(std::string_view setting, const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(Named(setting, path) + ": " + base::ErrnoText(errno), errno);
  // The result is kept rather than returned at once, so that the descriptor is closed on failure
  // too.
  const int err = base::ReadAll(fd, out);
  ::close(fd);
  if (err != 0) return base::Error(Named(setting, path) + ": " + base::ErrnoText(err), err);
  return {};
}

// noStartLine tells whether the last PEM read failed only because no more
// PEM block of the kind asked for was found.
bool noStartLine() {
  // Peeking leaves the error queued. Callers that take it as a plain end of input must clear it
  // themselves, or a later check would find it again.
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

std::time_t toTime(const ASN1_TIME* t) {
  std::tm tm{};
  // A time that cannot be converted becomes 0, the epoch. The fields are in UTC, hence timegm:
  // mktime would shift them by the local zone.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return ::timegm(&tm);
}

base::Error readCertificates(const std::string& path, const std::string& text, TlsConfig& out) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return base::Error(Named("tlscert", path) + ": " + OpensslErrorText("out of memory"));
  // The PEM reader skips blocks of other kinds, so a private key standing before the certificate
  // in a combined file does no harm.
  out.leaf.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!out.leaf) {
    if (noStartLine()) {
      ERR_clear_error();
      return base::Error(Named("tlscert", path) + ": holds no PEM certificate");
    }
    return base::Error(Named("tlscert", path) +
                       ": the certificate cannot be read: " + OpensslErrorText("malformed"));
  }
  // The loop ends on a failed read, which is also how the end of the text shows. The check after
  // it separates the two: if one chain certificate was read and the next is damaged, the message
  // names chain certificate 2.
  for (;;) {
    X509Ptr next(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!next) break;
    out.chain.push_back(std::move(next));
  }
  if (!noStartLine()) {
    return base::Error(Named("tlscert", path) + ": chain certificate " +
                       std::to_string(out.chain.size() + 1) +
                       " cannot be read: " + OpensslErrorText("malformed"));
  }
  ERR_clear_error();
  out.notBefore = toTime(X509_get0_notBefore(out.leaf.get()));
  out.notAfter = toTime(X509_get0_notAfter(out.leaf.get()));
  return {};
}

// refusePassphrase answers OpenSSL's question for a passphrase with none and
// notes that it was asked.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // A negative length makes the PEM read fail. With no callback at all, OpenSSL would prompt on
  // the terminal and the server would hang there.
  return -1;
}

// holdsPrivateKeyBlock tells whether text has a PEM block of a private key
// ("PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY", ...): OpenSSL's
// decoders say only "unsupported" when there is none.
bool holdsPrivateKeyBlock(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  bool found = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each block is decoded whatever its label, up to the end of the text or the first block that
    // cannot be read.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    found = found || std::string_view(name).ends_with("PRIVATE KEY");
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block may be key material, so it is wiped as it is freed.
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
  ERR_clear_error();
  return found;
}

base::Error readKey(const std::string& path, const std::string& text, TlsConfig& out) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return base::Error(Named("tlskey", path) + ": " + OpensslErrorText("out of memory"));
  bool asked = false;
  out.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &asked));
  if (out.key) return {};
  // This test comes first because an encrypted key also has a private key block, and would
  // otherwise be reported as unreadable.
  if (asked) {
    ERR_clear_error();
    return base::Error(Named("tlskey", path) +
                       ": the private key is encrypted with a passphrase, which a server "
                       "that starts unattended cannot ask for; store it without one "
                       "(openssl pkey -in KEY -out PLAIN) and readable by this user only");
  }
  if (!holdsPrivateKeyBlock(text)) {
    ERR_clear_error();
    return base::Error(Named("tlskey", path) + ": holds no PEM private key");
  }
  return base::Error(Named("tlskey", path) +
                     ": the private key cannot be read: " + OpensslErrorText("malformed"));
}

}  // namespace

std::string TlsConfig::Serial() const {
  if (!leaf) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr);
  if (bn == nullptr) return "";
  // BN_bn2hex writes whole bytes, so serial 7 gives "07". Both the number and the string are
  // allocated for this call and must be freed here.
  char* hex = BN_bn2hex(bn);
  std::string s = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

std::string TlsConfig::ValidityWarning(std::time_t now) const {
  const auto day = [](std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(buf);
  };
  // Both bounds count as valid: a warning starts one second after notAfter and ends at notBefore
  // itself.
  if (now > notAfter) {
    return Named("tlscert", certPath) + ": the certificate expired on " + day(notAfter) +
           "; browsers will warn until it is renewed";
  }
  if (now < notBefore) {
    return Named("tlscert", certPath) + ": the certificate is not valid before " + day(notBefore) +
           "; browsers will warn until then";
  }
  return "";
}

base::Error LoadTlsConfig(std::string_view certPath, std::string_view keyPath, TlsConfig& out) {
  // This must come before the single checks, which would otherwise claim that the other setting is
  // set.
  if (certPath.empty() && keyPath.empty()) {
    return base::Error("HTTPS needs tlscert and tlskey; neither is set");
  }
  if (keyPath.empty()) {
    return base::Error(
        "tlscert is set but tlskey is not: HTTPS needs the certificate and its "
        "private key");
  }
  if (certPath.empty()) {
    return base::Error(
        "tlskey is set but tlscert is not: HTTPS needs the certificate and its "
        "private key");
  }
  // Everything is loaded into a local that is moved to out only at the end, so a failed load
  // leaves the caller's configuration as it was.
  TlsConfig c;
  c.certPath = certPath;
  c.keyPath = keyPath;
  std::string certText;
  if (base::Error err = readFile("tlscert", c.certPath, certText)) return err;
  if (base::Error err = readCertificates(c.certPath, certText, c)) return err;
  std::string keyText;
  // The error is held back until the key text has been wiped, so the wipe happens whether or not
  // the key could be read.
  base::Error err = readFile("tlskey", c.keyPath, keyText);
  if (!err) err = readKey(c.keyPath, keyText, c);
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (err) return err;
  if (X509_check_private_key(c.leaf.get(), c.key.get()) != 1) {
    ERR_clear_error();
    return base::Error(Named("tlskey", c.keyPath) + ": the private key does not belong to the " +
                       "certificate in " + Named("tlscert", c.certPath));
  }
  out = std::move(c);
  return {};
}

}  // namespace tls
