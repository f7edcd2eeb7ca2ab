#include "httpd/static/open_file_cache.h"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace httpd {

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<SharedFd> OpenFileCache::Find(std::string_view path, const struct stat& st) {
  const Clock::time_point now = Clock::now();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path != path) continue;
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
  std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
  if (entries_.size() >= kCapacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.used < b.used; });
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{std::string(path), std::move(fd), st.st_dev, st.st_ino, st.st_mode,
                           st.st_uid, st.st_gid, st.st_ctim, now});
}

FileSystemKind OpenFileCache::FileSystemOf(int fd, dev_t dev) {
  for (const DeviceVerdict& d : devices_) {
    if (d.dev == dev) return d.kind;
  }
  struct statfs fs;
  // A file system that cannot tell what it is is not trusted with the cache.
  const FileSystemKind kind =
      ::fstatfs(fd, &fs) == 0 ? KindOfFileSystem(fs.f_type) : FileSystemKind::kShared;
  if (devices_.size() >= kCapacity) devices_.erase(devices_.begin());
  devices_.push_back(DeviceVerdict{dev, kind});
  return kind;
}

void OpenFileCache::Sweep() {
  const Clock::time_point now = Clock::now();
  std::erase_if(entries_, [&](const Entry& e) { return now - e.used >= kIdle; });
  devices_.clear();
}

bool OnSharedFileSystem(long fType) {
  // The kernel's magic numbers (linux/magic.h and the file systems' own).
  static constexpr std::array<unsigned long, 19> kShared = {
      0x65735546,  // FUSE: GlusterFS, CephFS, sshfs, s3fs, ...
      0x6969,      // NFS
      0x517b,      // SMB
      0xff534d42,  // CIFS
      0xfe534d42,  // SMB2
      0x00c36400,  // Ceph
      0x01021997,  // 9P (v9fs)
      0x5346414f,  // AFS
      0x6b414653,  // kAFS
      0x73757245,  // Coda
      0x564c,      // NCP
      0x0bd00bd0,  // Lustre
      0x47504653,  // GPFS
      0x01161970,  // GFS2
      0x7461636f,  // OCFS2
      0x19830326,  // BeeGFS
      0x20030528,  // OrangeFS
      0x013111a8,  // IBRIX
      0xaad7aaea,  // PanFS
  };
  const unsigned long t = static_cast<unsigned long>(fType) & 0xffffffffUL;
  return std::find(kShared.begin(), kShared.end(), t) != kShared.end();
}

FileSystemKind KindOfFileSystem(long fType) {
  if (OnSharedFileSystem(fType)) return FileSystemKind::kShared;
  // Their entries show sizes of 0 or 4096 whatever they hold, and reading
  // one can have effects: they are the kernel's, not files to share.
  static constexpr std::array<unsigned long, 10> kKernel = {
      PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC,  TRACEFS_MAGIC, SECURITYFS_MAGIC,
      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, EFIVARFS_MAGIC, BPF_FS_MAGIC,
      0x62656570,  // configfs
  };
  const unsigned long t = static_cast<unsigned long>(fType) & 0xffffffffUL;
  return std::find(kKernel.begin(), kKernel.end(), t) != kKernel.end() ? FileSystemKind::kKernel
                                                                       : FileSystemKind::kLocal;
}

OpenFileCache& ThisThreadFileCache() {
  thread_local OpenFileCache cache;
  return cache;
}

}  // namespace httpd
