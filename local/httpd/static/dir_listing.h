#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/http/html_escape.h"

namespace httpd {

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself: a link to a directory is not one
};

// DirNames holds the entries of a directory compactly, every name in one
// buffer: a directory of 100000 entries costs its names and 16 bytes each,
// not a string and its allocation per entry.
class DirNames {
 public:
  void Add(std::string_view name, bool isDir);
  std::size_t Size() const { return slots_.size(); }
  std::string_view Name(std::size_t i) const {
    return std::string_view(arena_).substr(slots_[i].offset, slots_[i].size);
  }
  bool IsDir(std::size_t i) const { return slots_[i].isDir; }
  // Sort orders the entries by name, in byte order.
  void Sort();
  // EraseIf drops the entries for which drop(name, isDir) holds, keeping the
  // order of the others.
  template <typename Drop>
  void EraseIf(Drop drop) {
    std::erase_if(slots_, [&](const Slot& s) {
      return drop(std::string_view(arena_).substr(s.offset, s.size), s.isDir);
    });
  }
  // Compact gives back the room that reading reserved beyond the entries.
  void Compact();

 private:
  struct Slot {
    std::size_t offset;
    std::uint32_t size;
    bool isDir;
  };
  std::string arena_;
  std::vector<Slot> slots_;
};

// ReadDirEntries reads every entry of the open directory dirFd (without "." and
// ".."), leaving dirFd itself open, and gives 0 or the errno of the failure.
// Entries that vanish while being read are skipped.
int ReadDirEntries(int dirFd, DirNames& out);

// The listing of sorted entries is "<pre>\n", one line
// `<a href="HREF">NAME</a>` per entry, "</pre>\n". A directory's display name
// ends in "/". HREF is percent-encoded, then HTML-escaped, so it holds no
// quote; NAME is HTML-escaped.
//
// EntryPrefix, when set, appends the bytes that go in front of an entry's
// line (a directory page's delete button), given HREF as the line holds it.
using EntryPrefix = std::function<void(std::string& out, std::string_view href)>;

// EntryAttrs are an entry's own attributes (lstat: links not followed), as
// much of them as a page shows; known is false when they could not be read.
struct EntryAttrs {
  bool known = false;
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
};

// ListedEntry is one entry as a page that shows more than names sees it: its
// name, whether it is a directory (a link to one is not), HREF as the listing
// line holds it, and its attributes.
struct ListedEntry {
  std::string_view name;
  bool isDir = false;
  std::string_view href;
  EntryAttrs attrs;
};

// EntryLine, when a page sets it, writes an entry's whole line in place of
// the listing's.
using EntryLine = std::function<void(std::string& out, const ListedEntry& entry)>;

// ListingPieces renders the listing a few lines at a time, so that a large listing
// need not be held whole; names must stay unchanged while it is used.
class ListingPieces {
 public:
  explicit ListingPieces(const DirNames& names, EntryPrefix prefix = {})
      : names_(names), prefix_(std::move(prefix)) {}
  // Next replaces out with the next lines of the listing, as many as fit in
  // about `limit` bytes but at least one, and tells whether there were any.
  bool Next(std::string& out, std::size_t limit);

 private:
  const DirNames& names_;
  EntryPrefix prefix_;
  std::size_t next_ = 0;
  enum class Stage { kOpen, kEntries, kDone } stage_ = Stage::kOpen;
};

// AppendListingLine appends the entry line of one entry to out, with prefix's
// bytes in front when set.
void AppendListingLine(std::string& out, std::string_view name, bool isDir,
                       const EntryPrefix& prefix = {});
// ListingLineSize is the length of that line without a prefix.
std::size_t ListingLineSize(std::string_view name, bool isDir);
// ListingSize is the length of the whole listing of names without prefixes.
std::size_t ListingSize(const DirNames& names);

// RenderListing returns the whole listing of the entries, sorted by name in
// byte order, each line after prefix's bytes when set.
std::string RenderListing(std::vector<DirEntry> entries, const EntryPrefix& prefix = {});

// ListingHref encodes a display name as a relative URL path: bytes other than
// letters, digits and -._~$&+,/:;=@ become %XX, and "./" goes in front when a
// ":" comes before any "/" (so the name is not read as a scheme). "*" stays.
std::string ListingHref(std::string_view displayName);

}  // namespace httpd
