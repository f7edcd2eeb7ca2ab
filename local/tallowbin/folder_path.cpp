/*
 * Checks a client's relative path name by name, then walks it folder by folder, making what is
 * missing. openFolders checks no names itself, so its elements should come from splitFolderPath.
 * On an error it leaves the folders already made in place, recorded in made, and the caller
 * decides whether to call Undo.
 */
#include "tallowbin/folder_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "tallowbin/hidden_names.h"
#include "tallowbin/markers.h"
#include "tallowbin/open_beneath.h"

namespace tallowbin {

bool isStorableName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end there and search for
  // nothing.
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  return !isHiddenName(name) && !isMarkerName(name);
}

bool splitFolderPath(std::string_view rel, std::vector<std::string_view>& elements) {
  elements.clear();
  if (rel.size() > PATH_MAX) return false;
  while (true) {
    const std::size_t slash = rel.find('/');
    const std::string_view element = rel.substr(0, slash);
    if (!isStorableName(element)) return false;
    // The elements are views into rel's buffer, which must outlive them.
    elements.push_back(element);
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

void MadeFolders::Undo() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    ::unlinkat(it->first.Get(), it->second.c_str(), AT_REMOVEDIR);  // fails unless empty
  made_.clear();
}

int openFolders(UniqueFd& dirFd, const std::vector<std::string_view>& elements, MadeFolders& made,
                std::size_t& failedAt) {
  for (std::size_t i = 0; i < elements.size(); ++i) {
    failedAt = i;
    const std::string name(elements[i]);
    bool madeHere = false;
    if (::mkdirat(dirFd.Get(), name.c_str(), 0777) == 0) {
      madeHere = true;
    } else if (errno != EEXIST) {
      return errno;
    }
    UniqueFd next;
    if (int err = OpenDirBeneath(dirFd.Get(), name, next)) return err;
    if (madeHere) {
      // dirFd moves on below, so Undo needs its own descriptor of the parent. If duplicating
      // fails, the folder goes unrecorded and Undo leaves it.
      const int parent = ::fcntl(dirFd.Get(), F_DUPFD_CLOEXEC, 0);
      if (parent >= 0) made.Add(UniqueFd(parent), name);
    }
    dirFd = std::move(next);
  }
  return 0;
}

}  // namespace tallowbin
