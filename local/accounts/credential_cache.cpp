#include "accounts/credential_cache.h"

#include <string.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

namespace accounts {
namespace {

SipKey randomKey() {
  SipKey key;
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // Every kernel since 3.17 has getrandom(2); without a secret key the
      // cache would be unsafe, and there is no sound way on.
      std::perror("getrandom");
      std::abort();
    }
  }
  return key;
}

}  // namespace

CredentialCache::CredentialCache() : CredentialCache(randomKey(), kCapacity, kLifetime) {}

CredentialCache::CredentialCache(const SipKey& key, std::size_t capacity, Clock::duration lifetime)
    : key_(key), capacity_(capacity), lifetime_(lifetime) {}

std::size_t CredentialCache::TagHash::operator()(const SipTag& t) const {
  // The tag is a keyed hash already: any eight of its bytes spread well.
  std::size_t h;
  memcpy(&h, t.data(), sizeof h);
  return h;
}

SipTag CredentialCache::tagOf(std::string_view name, std::string_view password) const {
  // The name's length first, so that no two pairs give the same message.
  std::string message = std::to_string(name.size());
  message += ':';
  message += name;
  message += password;
  const SipTag tag = SipHash128(key_, message);
  explicit_bzero(message.data(), message.size());
  return tag;
}

bool CredentialCache::adopt(std::uint64_t generation) {
  // A request that took its snapshot before a reload may come after one that
  // took the new snapshot: it must neither see nor bring back the entries of
  // another generation.
  if (generation < generation_) return false;
  if (generation > generation_) {
    byTag_.clear();
    byAge_.clear();
    generation_ = generation;
  }
  return true;
}

bool CredentialCache::Knows(std::uint64_t generation, std::string_view name,
                            std::string_view password, Clock::time_point now) {
  const SipTag tag = tagOf(name, password);
  std::lock_guard lock(mu_);
  if (!adopt(generation)) return false;
  const auto it = byTag_.find(tag);
  if (it == byTag_.end()) return false;
  if (it->second->expires > now) return true;
  byAge_.erase(it->second);
  byTag_.erase(it);
  return false;
}

void CredentialCache::Remember(std::uint64_t generation, std::string_view name,
                               std::string_view password, Clock::time_point now) {
  const SipTag tag = tagOf(name, password);
  std::lock_guard lock(mu_);
  if (!adopt(generation)) return;
  if (const auto it = byTag_.find(tag); it != byTag_.end()) {
    byAge_.erase(it->second);
    byTag_.erase(it);
  }
  while (!byAge_.empty() && (byAge_.size() >= capacity_ || byAge_.front().expires <= now)) {
    byTag_.erase(byAge_.front().tag);
    byAge_.pop_front();
  }
  if (capacity_ == 0) return;
  byAge_.push_back(Entry{tag, now + lifetime_});
  byTag_.emplace(tag, std::prev(byAge_.end()));
}

std::size_t CredentialCache::Size() {
  std::lock_guard lock(mu_);
  return byAge_.size();
}

}  // namespace accounts
