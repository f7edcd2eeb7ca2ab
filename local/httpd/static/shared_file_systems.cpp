#include "httpd/static/shared_file_systems.h"

#include <sys/vfs.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include "httpd/core/off_loop.h"
#include "httpd/static/open_file_cache.h"

namespace httpd {
namespace {

std::atomic<bool> sharedSeen{false};

}  // namespace

bool SharedFileSystemsInUse() { return sharedSeen.load(std::memory_order_relaxed); }

void NoteSharedFileSystem() { sharedSeen.store(true, std::memory_order_relaxed); }

void NoteServedRoot(const std::string& root) {
  struct statfs fs;
  if (::statfs(root.empty() ? "." : root.c_str(), &fs) == 0 && OnSharedFileSystem(fs.f_type)) {
    NoteSharedFileSystem();
  }
}

int RunFileSystemCall(const Request& r, bool offLoop, std::function<int()> call) {
  if (!offLoop) return call();
  auto err = std::make_shared<int>(0);
  // RunOffLoop needs the request only to reach its task's OffLoop; the
  // request itself is not changed.
  base::Error failed =
      RunOffLoop(const_cast<Request&>(r), [call = std::move(call), err] { *err = call(); });
  return failed ? ENOMEM : *err;  // only an allocation can throw there
}

}  // namespace httpd
