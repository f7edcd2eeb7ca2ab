/*
 * Holds open descriptors by path. Find returns one only while the caller's stat result matches the
 * one given to Keep; a mismatch drops the entry. Ownership is shared, so dropping an entry closes
 * the file only once no caller holds it.
 */
#include "httpd/open_file_cache.h"

#include <unistd.h>

#include <algorithm>

namespace httpd {

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<SharedFd> OpenFileCache::Find(std::string_view path, const struct stat& st) {
  const Clock::time_point now = Clock::now();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path != path) continue;
    // Device and inode reveal another file at the path; the change time reveals a write or chmod
    // of the same one.
    const bool same = it->dev == st.st_dev && it->ino == st.st_ino && it->mode == st.st_mode &&
                      it->uid == st.st_uid && it->gid == st.st_gid &&
                      it->ctim.tv_sec == st.st_ctim.tv_sec &&
                      it->ctim.tv_nsec == st.st_ctim.tv_nsec;
    if (!same) {
      entries_.erase(it);
      return nullptr;
    }
    it->used = now;
    return it->fd;
  }
  return nullptr;
}

void OpenFileCache::Keep(std::string_view path, std::shared_ptr<SharedFd> fd,
                         const struct stat& st) {
  const Clock::time_point now = Clock::now();
  // Removing the path's old entry first keeps paths unique and spares another file from eviction
  // when the cache is full.
  std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
  if (entries_.size() >= kCapacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.used < b.used; });
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{std::string(path), std::move(fd), st.st_dev, st.st_ino, st.st_mode,
                           st.st_uid, st.st_gid, st.st_ctim, now});
}

// Idle time counts from the last Find hit or Keep; Find itself does not check it.
void OpenFileCache::Sweep() {
  const Clock::time_point now = Clock::now();
  std::erase_if(entries_, [&](const Entry& e) { return now - e.used >= kIdle; });
}

OpenFileCache& ThisThreadFileCache() {
  thread_local OpenFileCache cache;
  return cache;
}

}  // namespace httpd
