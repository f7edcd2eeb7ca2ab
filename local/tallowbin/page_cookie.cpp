/*
 * Derives a cookie's name and value from one key by HMAC-SHA256 and looks for that pair in a
 * request's headers. The constructor works out both strings and the Set-Cookie text once, and the
 * check then only compares against them.
 */
#include "tallowbin/page_cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/ascii.h"

namespace tallowbin {
namespace {

constexpr std::string_view kNamePrefix = "tallowbin-page-";
constexpr std::size_t kNameHexDigits = 12;
// Changing a label makes every cookie set so far invalid.
constexpr std::string_view kNameLabel = "tallowbin page cookie name v1";
// Must differ from the name's label: with the same one, the 12 digits shown in the name would be
// the first 12 of the value.
constexpr std::string_view kValueLabel = "tallowbin directory page v1";

std::string hmacHex(const PageCookie::Key& key, std::string_view label) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(label.data()), label.size(), mac, &size);
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex += base::HexDigit(mac[i] >> 4);
    hex += base::HexDigit(mac[i]);
  }
  return hex;
}

}  // namespace

// The last initialiser reads name_ and value_, so both must stay declared before setCookie_.
PageCookie::PageCookie(const Key& key)
    : name_(std::string(kNamePrefix) + hmacHex(key, kNameLabel).substr(0, kNameHexDigits)),
      value_(hmacHex(key, kValueLabel)),
      setCookie_(name_ + "=" + value_ + "; Path=/; HttpOnly; SameSite=Strict") {}

bool PageCookie::ShownBy(const httpd::HeaderMap& h) const {
  for (std::string_view field : h.Values("Cookie")) {
    // "a=1; b=2" (RFC 6265 5.4); a client may also put one in each field.
    while (!field.empty()) {
      const std::size_t semi = field.find(';');
      std::string_view pair = base::TrimBlanks(field.substr(0, semi));
      // Moved on before the checks below, so that their continue reaches the next pair: "a=1; b=2"
      // leaves " b=2", whose blank is trimmed on the next round.
      field = semi == std::string_view::npos ? std::string_view() : field.substr(semi + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || base::TrimBlanks(pair.substr(0, eq)) != name_) continue;
      // A wrong value under the right name does not end the search, since a later pair may still
      // match.
      const std::string_view value = base::TrimBlanks(pair.substr(eq + 1));
      // The length is no secret: every valid value has this one.
      if (value.size() == value_.size() &&
          ::CRYPTO_memcmp(value.data(), value_.data(), value_.size()) == 0)
        return true;
    }
  }
  return false;
}

bool randomPageKey(PageCookie::Key& key) {
  return ::RAND_bytes(key.data(), static_cast<int>(key.size())) == 1;
}

}  // namespace tallowbin
