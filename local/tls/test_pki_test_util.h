#pragma once

// TestPki makes, in a temporary directory, a certificate authority and server
// certificates signed by it, with the OpenSSL API: so tests need no openssl
// program and no files of the repository. Leaves are for "localhost" and
// 127.0.0.1; their serials are the tests' to choose, so a test can tell which
// certificate a handshake saw.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "tls/tls_config.h"

namespace tls::testutil {

enum class KeyKind { kEcP256, kRsa2048 };

inline EvpPkeyPtr MakeKey(KeyKind kind) {
  return EvpPkeyPtr(kind == KeyKind::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
}

inline std::string KeyPem(EVP_PKEY* key, const char* passphrase = nullptr) {
  BIO* b = BIO_new(BIO_s_mem());
  if (passphrase != nullptr) {
    PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), passphrase,
                                  static_cast<int>(std::string_view(passphrase).size()), nullptr,
                                  nullptr);
  } else {
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

inline std::string CertPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

inline void AddExtension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// MakeCert signs a certificate for key with issuerKey (issuer null: self-signed),
// valid from now + fromSeconds to now + toSeconds.
inline X509Ptr MakeCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                        long serial, long fromSeconds, long toSeconds, bool ca) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), toSeconds);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : x.get();
  if (ca) {
    AddExtension(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExtension(x.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(x.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return x;
}

class TestPki {
 public:
  TestPki() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tallowbin-tls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    caKey_ = MakeKey(KeyKind::kEcP256);
    ca_ =
        MakeCert("tallowbin test CA", caKey_.get(), nullptr, nullptr, 1, -86400, 86400 * 30, true);
  }
  ~TestPki() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  X509* Ca() const { return ca_.get(); }
  std::string CaPem() const { return CertPem(ca_.get()); }

  struct Leaf {
    std::string certPem;  // the leaf, then the CA as its chain
    std::string keyPem;
    EvpPkeyPtr key;
  };
  // MakeLeaf is a server certificate signed by the CA, valid from now +
  // fromSeconds to now + toSeconds.
  Leaf MakeLeaf(long serial, KeyKind kind = KeyKind::kEcP256, long fromSeconds = -3600,
                long toSeconds = 86400) const {
    Leaf l;
    l.key = MakeKey(kind);
    X509Ptr x = MakeCert("localhost", l.key.get(), ca_.get(), caKey_.get(), serial, fromSeconds,
                         toSeconds, false);
    l.certPem = CertPem(x.get()) + CertPem(ca_.get());
    l.keyPem = KeyPem(l.key.get());
    return l;
  }

  // Write stores content as dir/name and returns its path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::string path = dir_ + "/" + std::string(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
  EvpPkeyPtr caKey_;
  X509Ptr ca_;
};

}  // namespace tls::testutil
