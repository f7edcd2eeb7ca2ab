/*
 * Reads a directory's names and renders them as an HTML list of links. ReadDirEntries fills a
 * DirNames, Sort orders it, and ListingPieces then emits the page in pieces, so a long listing
 * need not be held in memory whole. AppendListingLine produces every entry line, for the size
 * functions too, which keeps computed sizes in step with the output.
 */
#include "httpd/static/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "httpd/http/url_escape.h"

namespace httpd {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

constexpr std::string_view kListingOpen = "<pre>\n";
constexpr std::string_view kListingClose = "</pre>\n";

}  // namespace

// Names lie end to end in arena_, and a slot records an offset, not a pointer, so it stays valid
// when arena_ grows and moves.
void DirNames::Add(std::string_view name, bool isDir) {
  slots_.push_back(Slot{arena_.size(), static_cast<std::uint32_t>(name.size()), isDir});
  arena_ += name;
}

void DirNames::Sort() {
  // string_view compares as unsigned bytes, which is the order wanted.
  const std::string_view all = arena_;
  // Only the slots move. The arena is left alone, which keeps the view in the lambda valid
  // throughout.
  std::sort(slots_.begin(), slots_.end(), [all](const Slot& a, const Slot& b) {
    return all.substr(a.offset, a.size) < all.substr(b.offset, b.size);
  });
}

void DirNames::Compact() {
  arena_.shrink_to_fit();
  slots_.shrink_to_fit();
}

// Returns 0 or an errno value. On an error, the names read so far remain in out.
int ReadDirEntries(int dirFd, DirNames& out) {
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
    // readdir returns null both at the end and on failure, and only errno tells them apart, so a
    // value left by an earlier call must be cleared.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      return errno;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems don't report the type. Not following links makes a symlink to a directory
    // count as a non-directory, just as DT_LNK does above.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ESTALE) continue;  // gone meanwhile
        return errno;
      }
      isDir = S_ISDIR(st.st_mode);
    }
    out.Add(name, isDir);
  }
}

void AppendListingLine(std::string& out, std::string_view name, bool isDir,
                       const EntryPrefix& prefix) {
  std::string display(name);
  if (isDir) display.push_back('/');
  // The href is HTML too: a raw "&" would let a name such as
  // "javascript&colon;..." decode into a scheme or script when clicked.
  const std::string href = EscapeHtml(ListingHref(display));
  if (prefix) prefix(out, href);
  out += "<a href=\"";
  out += href;
  out += "\">";
  out += EscapeHtml(display);
  out += "</a>\n";
}

// Counts the line without a prefix, so text that an EntryPrefix would add is not included. The
// same goes for ListingSize.
std::size_t ListingLineSize(std::string_view name, bool isDir) {
  std::string line;
  AppendListingLine(line, name, isDir);
  return line.size();
}

std::size_t ListingSize(const DirNames& names) {
  std::size_t size = kListingOpen.size() + kListingClose.size();
  std::string line;
  for (std::size_t i = 0; i < names.Size(); ++i) {
    line.clear();
    AppendListingLine(line, names.Name(i), names.IsDir(i));
    size += line.size();
  }
  return size;
}

// The limit is tested before each append, so a piece can overrun it by its last addition. The last
// piece still returns true, and false comes on the call after it. If that piece is already full,
// the closing tag goes out in one of its own.
bool ListingPieces::Next(std::string& out, std::size_t limit) {
  out.clear();
  if (stage_ == Stage::kDone) return false;
  if (stage_ == Stage::kOpen) {
    out += kListingOpen;
    stage_ = Stage::kEntries;
  }
  // At least one line each time, whatever the limit.
  while (next_ < names_.Size() && (out.empty() || out.size() < limit)) {
    AppendListingLine(out, names_.Name(next_), names_.IsDir(next_), prefix_);
    ++next_;
  }
  if (next_ == names_.Size() && (out.empty() || out.size() < limit)) {
    out += kListingClose;
    stage_ = Stage::kDone;
  }
  return true;
}

// With npos as the limit, the first piece holds the whole listing.
std::string RenderListing(std::vector<DirEntry> entries, const EntryPrefix& prefix) {
  DirNames names;
  for (const DirEntry& e : entries) names.Add(e.name, e.isDir);
  entries.clear();
  names.Sort();
  std::string out, piece;
  ListingPieces pieces(names, prefix);
  while (pieces.Next(piece, std::string::npos)) out += piece;
  return out;
}

std::string ListingHref(std::string_view displayName) {
  if (displayName == "*") return "*";
  std::string href = EscapePath(displayName);
  std::size_t colon = href.find(':');
  // A colon before any slash would make the browser take the text ahead of it for a scheme. An
  // escaped "a:b" becomes "./a:b", since find gives npos for the missing slash and 1 is below
  // that; "a/b:c" stays as it is.
  if (colon != std::string::npos && colon < href.find('/')) href.insert(0, "./");
  return href;
}

}  // namespace httpd
