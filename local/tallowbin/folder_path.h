#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallowbin/unique_fd.h"

namespace tallowbin {

// isStorableName tells whether an upload may store an entry called name: not
// empty, "." or "..", within NAME_MAX, without NUL or a line break (tools that
// read names a line each would break), and neither one of the server's own
// hidden names nor a marker, which every link to it would take for an
// operation.
bool isStorableName(std::string_view name);

// splitFolderPath cuts a client's relative path ("photos/2019/a.jpg") into its
// elements and tells whether each is storable. A leading, trailing or doubled
// "/" makes an empty element and so refuses the path, as does a path longer
// than PATH_MAX: nothing is cleaned, so ".." can never climb.
bool splitFolderPath(std::string_view rel, std::vector<std::string_view>& elements);

// MadeFolders are the folders that one upload made on its way to its file.
// Undo removes them again, deepest first, as long as they are empty: a file
// that was not stored leaves no folder behind, while a folder that another
// upload has filled meanwhile stays.
class MadeFolders {
 public:
  void Add(UniqueFd parent, std::string name) {
    made_.emplace_back(std::move(parent), std::move(name));
  }
  void Undo();
  bool Empty() const { return made_.empty(); }

 private:
  std::vector<std::pair<UniqueFd, std::string>> made_;
};

// openFolders opens the folders elements one below the other beneath dirFd,
// making each one that is missing, and leaves dirFd on the last one. Each is
// opened beneath the one before (OpenDirBeneath), so no link leads out. A
// folder that another request makes at the same moment is simply used.
// Returns 0, or the errno and the element that failed (failedAt).
int openFolders(UniqueFd& dirFd, const std::vector<std::string_view>& elements, MadeFolders& made,
                std::size_t& failedAt);

}  // namespace tallowbin
