#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "accounts/siphash.h"

namespace accounts {

// CredentialCache remembers which name and password pairs passed a check, so
// that a keep-alive client pays the tens of milliseconds of a hash once, not
// per request. It keeps only a keyed hash of each pair (SipHash-2-4, 128
// bits, under a key drawn at random for the process), never the password. An
// entry lives kLifetime from its check; the oldest goes when kCapacity are
// held; all go when the accounts change (a new generation), so a changed or
// removed password stops working at once. Generations only grow: calls for an
// older one than the newest seen find nothing and remember nothing. Safe from several threads at
// once.
class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLifetime = std::chrono::minutes(5);
  static constexpr std::size_t kCapacity = 4096;

  CredentialCache();  // a random key
  CredentialCache(const SipKey& key, std::size_t capacity, Clock::duration lifetime);

  // Knows tells whether name and password passed a check of the accounts of
  // generation less than the lifetime before now.
  bool Knows(std::uint64_t generation, std::string_view name, std::string_view password,
             Clock::time_point now);

  // Remember notes that name and password passed a check of the accounts of
  // generation at now.
  void Remember(std::uint64_t generation, std::string_view name, std::string_view password,
                Clock::time_point now);

  std::size_t Size();

 private:
  struct Entry {
    SipTag tag;
    Clock::time_point expires;
  };
  struct TagHash {
    std::size_t operator()(const SipTag& t) const;
  };

  SipTag tagOf(std::string_view name, std::string_view password) const;
  // adopt moves on to a newer generation, forgetting all; false for an older
  // one. With mu_ held.
  bool adopt(std::uint64_t generation);

  const SipKey key_;
  const std::size_t capacity_;
  const Clock::duration lifetime_;
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::list<Entry> byAge_;  // oldest first; every entry has the same lifetime
  std::unordered_map<SipTag, std::list<Entry>::iterator, TagHash> byTag_;
};

}  // namespace accounts
