#include "httpd/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "httpd/url_escape.h"

namespace httpd {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

int ReadDirEntries(int dirFd, std::vector<DirEntry>& out) {
  // fdopendir takes over the descriptor it is given, so it gets a fresh one
  // that also starts reading at the first entry.
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      return errno;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ESTALE) continue;  // gone meanwhile
        return errno;
      }
      isDir = S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), isDir});
  }
}

std::string RenderListing(std::vector<DirEntry> entries) {
  // std::string compares as unsigned bytes, which is the order wanted.
  auto byName = [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; };
  // The file server sorts off its loop already; checking costs one pass.
  if (!std::is_sorted(entries.begin(), entries.end(), byName))
    std::sort(entries.begin(), entries.end(), byName);
  std::string out = "<pre>\n";
  for (const DirEntry& e : entries) {
    std::string display = e.name;
    if (e.isDir) display.push_back('/');
    out += "<a href=\"";
    // The href is HTML too: a raw "&" would let a name such as
    // "javascript&colon;..." decode into a scheme or script when clicked.
    out += EscapeHtml(ListingHref(display));
    out += "\">";
    out += EscapeHtml(display);
    out += "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

std::string ListingHref(std::string_view displayName) {
  if (displayName == "*") return "*";
  std::string href = EscapePath(displayName);
  std::size_t colon = href.find(':');
  if (colon != std::string::npos && colon < href.find('/')) href.insert(0, "./");
  return href;
}

}  // namespace httpd
