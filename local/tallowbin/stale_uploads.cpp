#include "tallowbin/stale_uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include "tallowbin/upload_temp_name.h"

namespace tallowbin {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

void removeIfStaleUpload(int dirFd, std::string_view name) {
  if (!isUploadTempName(name)) return;
  const std::string entry(name);
  struct stat st;
  if (::fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return;
  // The clock of the machine that wrote the file may differ a little; an
  // hour is far beyond that.
  if (std::time(nullptr) - st.st_mtim.tv_sec < kStaleUploadAge.count()) return;
  ::unlinkat(dirFd, entry.c_str(), 0);
}

void removeStaleUploads(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d.get())) removeIfStaleUpload(fd, e->d_name);
}

}  // namespace tallowbin
