#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tallowbin/unique_fd.h"

namespace tallowbin {

// RootDir is the served directory, resolved once when the chain is composed
// (handler) and shared by every layer that needs it: the file server serves
// its path, toRealPath maps URL paths under it, and upload and delete resolve
// directories beneath its descriptor, so that all of them work on one tree.
class RootDir {
 public:
  explicit RootDir(std::string path) : path_(std::move(path)) {}
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;

  // Path is the root as given (setting d); "" is the working directory.
  const std::string& Path() const { return path_; }

 private:
  friend int OpenUnderRoot(std::string_view urlDir, UniqueFd& out, const RootDir& root);
  int fd(std::shared_ptr<const UniqueFd>& out, bool fresh) const;

  // The descriptor is opened on first use and shared by every serving thread;
  // a request keeps the one it took alive while another one replaces it.
  struct Held {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::shared_ptr<const UniqueFd> fd;
  };

  const std::string path_;
  mutable std::mutex mu_;
  mutable Held held_;
};

// OpenUnderRoot opens the directory that the URL path urlDir names (as
// toRealPath maps it) by resolving it beneath a descriptor of the root, so
// that no link on the way leads outside the root (see OpenDirBeneath). The
// root's descriptor is opened once and kept; it is opened again when the
// root's path names another directory by now (the root was replaced). Returns
// 0 and sets out, or the errno: EXDEV when the path leads outside the root.
int OpenUnderRoot(std::string_view urlDir, UniqueFd& out, const RootDir& root);

// BeneathError is the error of op on path, failed with errno err, as FsError
// shows it; a path that leads outside the root is named so.
base::Error BeneathError(std::string_view op, std::string_view path, int err);

}  // namespace tallowbin
