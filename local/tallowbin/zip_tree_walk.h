#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tallowbin/unique_fd.h"

namespace tallowbin {

// ZipTreeWalk lists the tree beneath an open directory for an archive of it,
// depth first, each directory before what it holds: the top directory itself,
// then every directory and regular file beneath it.
//
// Every entry is opened by descriptor, relative to its parent's: no path is
// looked up twice, so a rename in the tree meanwhile cannot swap in another
// file. A symbolic link is followed only when it resolves beneath the top
// directory (openat2 with RESOLVE_BENEATH, relative to the top's descriptor);
// one that leads out of it, or is absolute, is left out, as are links where the
// kernel has no openat2. A directory met again beneath itself (a link to an
// ancestor) is left out, so a walk always ends. Special files and the server's
// own files (hidden_names.h) are left out; so is whatever cannot be opened.
//
// Memory: one directory stream (32 KiB) per level being walked, and no more
// than kMaxDepth levels: deeper directories are left out.
class ZipTreeWalk {
 public:
  static constexpr std::size_t kMaxDepth = 128;

  struct Item {
    std::string name;  // prefix, then the path beneath the top; a directory's ends in '/'
    bool dir = false;
    UniqueFd fd;  // the file, open for reading; none for a directory
    struct stat st {};
  };

  // The top directory's items are named prefix + "/" and beneath.
  ZipTreeWalk(UniqueFd top, std::string prefix);
  ~ZipTreeWalk();
  ZipTreeWalk(const ZipTreeWalk&) = delete;
  ZipTreeWalk& operator=(const ZipTreeWalk&) = delete;

  // Next fills item with the next entry and returns true, or false at the end.
  bool Next(Item& item);
  // Skipped counts the entries left out because they could not be opened or
  // read, or led out of the top (not the hidden and special ones).
  std::size_t Skipped() const { return skipped_; }

 private:
  struct Level {
    DIR* dir = nullptr;
    std::string rel;  // beneath the top, "" or ending in '/'
    dev_t dev = 0;
    ino_t ino = 0;
  };

  // openEntry opens name in level's directory as Next needs it; false when it
  // is to be left out.
  bool openEntry(const Level& level, const char* name, unsigned char type, Item& item);
  bool onStack(const struct stat& st) const;

  UniqueFd top_;
  std::string prefix_;
  std::vector<Level> levels_;
  bool started_ = false;
  std::size_t skipped_ = 0;
};

}  // namespace tallowbin
