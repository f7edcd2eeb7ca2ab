#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace gziphttp {

// BodyKey names one version of a file's content. Rewriting a file changes its
// size or modification time; one rewritten in place at the same size with its
// modification time set back (touch -r, rsync, tar) still gets a new change
// time, which nothing but the kernel can set; a file replaced by another has a
// new inode. All five together, to the nanosecond.
struct BodyKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;

  bool operator==(const BodyKey&) const = default;
};

// SettledKey is the key of the regular file st describes, or none while the
// file may still be changing under a key it keeps: a write within the clock
// tick of the one before leaves both times as they were, so a file whose times
// are less than a second old at `nowNs` is not cached.
std::optional<BodyKey> SettledKey(const struct stat& st, std::int64_t nowNs);

// CompressedBody is what a cached file compresses to: its whole gzip member,
// and its first bytes, from which a response's type is sniffed.
struct CompressedBody {
  std::string member;
  std::string head;
};

// BodyCache keeps compressed bodies, the least recently used dropped first
// once they would hold more than `capacity` bytes; a body over an eighth of
// it is not kept. What Find returns stays valid while it is being sent, even
// if dropped meanwhile. Safe to use from several threads at once.
class BodyCache {
 public:
  explicit BodyCache(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<const CompressedBody> Find(const BodyKey& key);
  void Put(const BodyKey& key, std::shared_ptr<const CompressedBody> body);
  std::size_t Held() const;

 private:
  struct KeyHash {
    std::size_t operator()(const BodyKey& k) const;
  };
  struct Entry {
    BodyKey key;
    std::shared_ptr<const CompressedBody> body;
    std::size_t cost;
  };
  using Lru = std::list<Entry>;

  static std::size_t costOf(const CompressedBody& b);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  Lru lru_;  // most recently used first
  std::unordered_map<BodyKey, Lru::iterator, KeyHash> index_;
};

// SharedBodyCache is the one cache of the process, 32 MiB for all its loops:
// a file asked for on every loop is compressed once, not once a loop.
BodyCache& SharedBodyCache();

}  // namespace gziphttp
