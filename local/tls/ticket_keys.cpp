/*
 * Holds a current and a previous ticket key and replaces them by age. Sealing and opening both
 * lock the mutex and call rotate before they look, so expiry happens on use and needs no timer.
 * Callers get a copy of the key, which stays usable after a later rotation wipes the stored one.
 */
#include "tls/ticket_keys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

namespace tls {

void TicketKeys::rotate(std::time_t now) {
  if (current_ && now - current_->made >= 2 * lifetime_) {
    // Unused for two lifetimes: nothing it sealed may be opened any more.
    OPENSSL_cleanse(&*current_, sizeof(Key));
    current_.reset();
  }
  if (previous_ && (!current_ || now - previous_->made >= 2 * lifetime_)) {
    OPENSSL_cleanse(&*previous_, sizeof(Key));
    previous_.reset();
  }
  if (current_ && now - current_->made < lifetime_) return;
  Key k;
  // If random bytes fail, an aged current key stays in place: it can still open its tickets, while
  // ForSealing turns it down by its own age check.
  if (RAND_bytes(k.name.data(), static_cast<int>(k.name.size())) != 1 ||
      RAND_priv_bytes(k.aes.data(), static_cast<int>(k.aes.size())) != 1 ||
      RAND_priv_bytes(k.hmac.data(), static_cast<int>(k.hmac.size())) != 1) {
    return;
  }
  k.made = now;
  if (current_) {
    if (previous_) OPENSSL_cleanse(&*previous_, sizeof(Key));
    previous_ = current_;
  }
  current_ = k;
  OPENSSL_cleanse(&k, sizeof k);
}

bool TicketKeys::ForSealing(std::time_t now, Key& out) {
  std::lock_guard lock(mu_);
  rotate(now);
  if (!current_ || now - current_->made >= lifetime_) return false;
  out = *current_;
  return true;
}

TicketKeys::Found TicketKeys::ForOpening(const unsigned char* name, std::time_t now, Key& out) {
  std::lock_guard lock(mu_);
  rotate(now);
  if (current_ && std::equal(current_->name.begin(), current_->name.end(), name)) {
    out = *current_;
    return Found::kCurrent;
  }
  if (previous_ && std::equal(previous_->name.begin(), previous_->name.end(), name)) {
    out = *previous_;
    return Found::kPrevious;
  }
  return Found::kNone;
}

}  // namespace tls
