#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowbin {

// Where an AtomicFile keeps its content until it is published.
enum class TempKind {
  kAuto,        // an unnamed file (O_TMPFILE) where the file system offers one, else a hidden name
  kHiddenName,  // a hidden name (".tallowbin-upload-XXXXXXXXXXXX") in the target's directory
};

// AtomicFile writes a new file that appears under its name only once its whole
// content is written and on disk. The content goes to a temporary file in the
// target's own directory, so publishing is one atomic link on the same file
// system. Publishing never replaces: when the name exists by then (another
// upload won a race, say) it fails with "already exists" and the existing
// entry is left alone. An AtomicFile that is not published leaves nothing behind.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { Discard(); }

  // Open starts a new file for target with the permission bits 0666 less the
  // umask. Failures name "open" and the target, such as
  // "open public/nosuch/a.txt: no such file or directory".
  base::Error Open(std::string target, TempKind kind = TempKind::kAuto);
  base::Error Write(std::string_view data);
  // Publish flushes the content to disk and links it under the target name.
  base::Error Publish();
  // Discard drops an unpublished file and its temporary name, if any.
  void Discard();

 private:
  base::Error openHidden();
  base::Error copyIntoHidden();
  base::Error publishHidden();

  std::string target_;
  std::string dir_;
  std::string hiddenPath_;  // set while a hidden temporary name exists
  int fd_ = -1;
  bool unnamed_ = false;
};

}  // namespace tallowbin
