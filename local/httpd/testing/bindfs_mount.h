#pragma once

// A FUSE mount for tests of what a server keeps about files: bindfs shows a
// directory at another place, and changes made in the directory itself reach
// the mount with no notification on it.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "httpd/testing/child_process.h"
#include "httpd/testing/temp_dir.h"

namespace httpd::testutil {

// WhyNoFuseMount is why a bindfs mount cannot be made here, or "" when it can.
inline std::string WhyNoFuseMount() {
  if (::geteuid() != 0) return "mounting a FUSE file system needs root";
  if (FindOnPath("bindfs").empty()) return "bindfs is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
  return "";
}

// BindfsMount shows a directory at mnt until it goes (a lazy unmount, so that
// a server still holding files there does not keep it).
class BindfsMount {
 public:
  // logDir takes bindfs.log and umount.log.
  BindfsMount(std::string mnt, const std::string& logDir)
      : mnt_(std::move(mnt)),
        mountLog_(logDir + "/bindfs.log"),
        umountLog_(logDir + "/umount.log") {}
  ~BindfsMount() {
    if (!mounted_) return;
    Child u;
    if (u.Start({"/bin/umount", "-l", mnt_}, "", umountLog_)) u.Wait(10000);
  }
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;

  // Mount shows src at mnt and gives bindfs's exit status: 0 once mounted,
  // -1 when it did not start or end in time.
  int Mount(const std::string& src) {
    Child mount;
    if (!mount.Start({FindOnPath("bindfs"), src, mnt_}, "", mountLog_)) return -1;
    const int status = mount.Wait(10000);
    mounted_ = status == 0;
    return status;
  }

  // Log is what bindfs wrote.
  std::string Log() const { return ReadFile(mountLog_); }

 private:
  std::string mnt_, mountLog_, umountLog_;
  bool mounted_ = false;
};

}  // namespace httpd::testutil
