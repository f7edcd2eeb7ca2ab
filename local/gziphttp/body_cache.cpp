/*
 * Turns a file's stat into a key once its times have settled, and keeps compressed bodies under
 * such keys. The entries sit in a list ordered by use, and a hash index maps each key to its place
 * in that list. Find moves a hit to the front, while Put evicts from the back. The list, the index
 * and held_ must change together, so both work under mu_.
 */
#include "gziphttp/body_cache.h"

#include <algorithm>

namespace gziphttp {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kSettled = kNsPerSecond;
// Map and list nodes, besides the strings' bytes.
constexpr std::size_t kEntryOverhead = 256;

std::int64_t ns(const struct timespec& t) { return t.tv_sec * kNsPerSecond + t.tv_nsec; }

}  // namespace

std::optional<BodyKey> SettledKey(const struct stat& st, std::int64_t nowNs) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  BodyKey k;
  k.dev = st.st_dev;
  k.ino = st.st_ino;
  k.size = static_cast<std::uint64_t>(st.st_size);
  k.mtimeNs = ns(st.st_mtim);
  k.ctimeNs = ns(st.st_ctim);
  // A time ahead of the clock (a file from elsewhere) is not settled either.
  if (nowNs - std::max(k.mtimeNs, k.ctimeNs) < kSettled) return std::nullopt;
  return k;
}

std::size_t BodyCache::KeyHash::operator()(const BodyKey& k) const {
  std::uint64_t h = k.ino * 0x9e3779b97f4a7c15ull;
  for (std::uint64_t v : {k.dev, k.size, static_cast<std::uint64_t>(k.mtimeNs),
                          static_cast<std::uint64_t>(k.ctimeNs)}) {
    h = (h ^ v) * 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

std::size_t BodyCache::costOf(const CompressedBody& b) {
  return b.member.capacity() + b.head.capacity() + kEntryOverhead;
}

std::shared_ptr<const CompressedBody> BodyCache::Find(const BodyKey& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice relinks the node without moving the entry, so the iterator in index_ stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->body;
}

void BodyCache::Put(const BodyKey& key, std::shared_ptr<const CompressedBody> body) {
  const std::size_t cost = costOf(*body);
  // For 32 MiB the limit is 4 MiB. It also means that emptying the list always makes enough room
  // below.
  if (cost > capacity_ / 8) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    held_ -= it->second->cost;
    lru_.erase(it->second);
    index_.erase(it);
  }
  while (!lru_.empty() && held_ + cost > capacity_) {
    held_ -= lru_.back().cost;
    // The key is read from the entry itself, so the index goes before pop_back.
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  lru_.push_front(Entry{key, std::move(body), cost});
  index_.emplace(key, lru_.begin());
  held_ += cost;
}

std::size_t BodyCache::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

BodyCache& SharedBodyCache() {
  static BodyCache cache(32u << 20);
  return cache;
}

}  // namespace gziphttp
