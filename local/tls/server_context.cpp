/*
 * Builds one SSL_CTX from a loaded certificate, chain and key, and supplies the two callbacks
 * OpenSSL runs during handshakes. NewServerContext applies the settings in order and stops at the
 * first refusal, which refused turns into an error using OpenSSL's queue. Each context owns a
 * TicketKeys kept in its ex_data; sealOrOpenTicket finds it through the connection's SSL_CTX, so
 * connections of one context share their ticket keys.
 */
#include "tls/server_context.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <string_view>

#include "base/quote.h"
#include "tls/openssl_error.h"
#include "tls/ticket_keys.h"

namespace tls {

namespace {

constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr unsigned char kSessionIdContext[] = "tallowbin";

// The context's TicketKeys live in its ex_data and go with it.
void freeTicketKeys(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TicketKeys*>(ptr);
}

// The static is initialised once, even with several threads, so storing, reading and freeing use
// the same slot. A negative index means OpenSSL gave none; NewServerContext checks for it.
int ticketKeysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeTicketKeys);
  return index;
}

// sealOrOpenTicket is OpenSSL's ticket key callback: 1 done, 2 opened but to
// be sealed again with the current key, 0 no ticket sealed or an unknown key
// (a full handshake), -1 failure.
int sealOrOpenTicket(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                     EVP_MAC_CTX* mac, int seal) {
  auto* keys =
      static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticketKeysIndex()));
  if (keys == nullptr) return -1;
  TicketKeys::Key key;
  TicketKeys::Found found = TicketKeys::Found::kCurrent;
  const std::time_t now = std::time(nullptr);
  if (seal != 0) {
    // Without random bytes no ticket goes out; the session cache still works.
    if (!keys->ForSealing(now, key)) return 0;
    // CBC needs an unpredictable IV for each ticket, as many tickets are sealed with one AES key.
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return 0;
    std::memcpy(keyName, key.name.data(), key.name.size());
  } else {
    found = keys->ForOpening(keyName, now, key);
    if (found == TicketKeys::Found::kNone) return 0;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac.data(), key.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  const bool ok =
      EVP_MAC_CTX_set_params(mac, params) == 1 &&
      (seal != 0 ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv)
                 : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv)) == 1;
  OPENSSL_cleanse(&key, sizeof key);
  if (!ok) return -1;
  // When sealing, found is still kCurrent, so this gives 1; 2 arises only from a ticket opened
  // with the previous key.
  return found == TicketKeys::Found::kPrevious ? 2 : 1;
}

// selectAlpn picks http/1.1, or http/1.0 when only that is offered.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  const unsigned char* fallback = nullptr;
  // in is a run of length-prefixed names. For h2 then http/1.1, i goes 0, 3 and n is 2, then 8; 3
  // + 1 + 8 equals inLen 12, so it fits. A zero or overrunning length ends the handshake before
  // the name is read.
  for (unsigned int i = 0; i < inLen;) {
    const unsigned int n = in[i];
    if (n == 0 || i + 1 + n > inLen) return SSL_TLSEXT_ERR_ALERT_FATAL;
    const std::string_view name(reinterpret_cast<const char*>(in + i + 1), n);
    if (name == "http/1.1") {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    // fallback points at the length byte, so both name and length can be given back; the loop goes
    // on, as http/1.1 may follow.
    if (name == "http/1.0" && fallback == nullptr) fallback = in + i;
    i += 1 + n;
  }
  if (fallback == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = fallback + 1;
  *outLen = fallback[0];
  return SSL_TLSEXT_ERR_OK;
}

base::Error refused(const TlsConfig& config, std::string_view what) {
  return base::Error("tlscert " + base::Quote(config.certPath) + ": " + std::string(what) + ": " +
                     OpensslErrorText("refused by OpenSSL"));
}

}  // namespace

// out is assigned only at the end, so on an error it keeps what it held. The half-built context is
// freed by its shared_ptr on an early return.
base::Error NewServerContext(const TlsConfig& config, const ServerContextOptions& options,
                             ServerContextPtr& out) {
  ServerContextPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return refused(config, "cannot make a TLS context");
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
    return refused(config, "cannot limit the TLS versions");
  }
  if (SSL_CTX_set_cipher_list(c, kCiphers12) != 1) return refused(config, "cipher list");
  if (SSL_CTX_set1_groups_list(c, kGroups) != 1) return refused(config, "groups");
  // SSL_OP_PRIORITIZE_CHACHA has an effect only together with the server preference.
  std::uint64_t opts = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA |
                       SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  if (options.kernelTls) opts |= SSL_OP_ENABLE_KTLS;
  SSL_CTX_set_options(c, opts);
  SSL_CTX_set_max_early_data(c, 0);
  // A write retried after SSL_ERROR_WANT_WRITE may come from another address
  // (a loop that moves or refills its buffer) with the same bytes.
  SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  if (SSL_CTX_use_certificate(c, config.leaf.get()) != 1) {
    return refused(config, "the certificate is refused");
  }
  // OpenSSL attaches chain certificates to the current certificate, so the leaf must be set first.
  for (const X509Ptr& x : config.chain) {
    // add1 takes a reference of its own; the config keeps its own.
    if (SSL_CTX_add1_chain_cert(c, x.get()) != 1) return refused(config, "a chain certificate");
  }
  if (SSL_CTX_use_PrivateKey(c, config.key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return refused(config, "the private key is refused");
  }

  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);

  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, kSessionCacheSize);
  SSL_CTX_set_timeout(c, kSessionLifetime);
  if (SSL_CTX_set_session_id_context(c, kSessionIdContext, sizeof kSessionIdContext - 1) != 1) {
    return refused(config, "session id context");
  }
  // Until SSL_CTX_set_ex_data succeeds, keys belongs to this function and is deleted by hand;
  // afterwards the context frees it through freeTicketKeys, so a later failure must not delete it
  // again.
  auto* keys = new TicketKeys(kSessionLifetime);
  if (ticketKeysIndex() < 0 || SSL_CTX_set_ex_data(c, ticketKeysIndex(), keys) != 1) {
    delete keys;
    return refused(config, "session ticket keys");
  }
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(c, sealOrOpenTicket) != 1) {
    return refused(config, "session ticket callback");
  }
  // Calls that succeeded can still leave entries in the thread's queue, which would mislead the
  // next reader of it.
  ERR_clear_error();
  out = std::move(ctx);
  return {};
}

}  // namespace tls
