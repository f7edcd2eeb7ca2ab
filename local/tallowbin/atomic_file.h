#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "tallowbin/unique_fd.h"

namespace tallowbin {

// Where an AtomicFile keeps its content until it is published.
enum class TempKind {
  kAuto,        // an unnamed file (O_TMPFILE) where the file system offers one, else a hidden name
  kHiddenName,  // a hidden name (".tallowbin-upload-XXXXXXXXXXXX") in the target's directory
};

// AtomicFile writes a new file that appears under its name only once its whole
// content is written and on disk. The content goes to a temporary file in the
// target's own directory, so publishing is one atomic link on the same file
// system. Every step works relative to a descriptor of that directory, so
// that a directory renamed or replaced by a link meanwhile cannot redirect
// the file. Publishing never replaces: when the name exists by then (another
// upload won a race, say) it fails with "SHOWN: already exists" and the existing
// entry is left alone. An AtomicFile that is not published leaves nothing behind.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { Discard(); }

  // Open starts a new file called name in the directory dir, with the
  // permission bits mode less the umask. shown is the target's path in
  // errors, such as "open /music/a.txt: permission denied".
  base::Error Open(UniqueFd dir, std::string name, std::string shown,
                   TempKind kind = TempKind::kAuto, mode_t mode = 0666);
  // Write appends data. It may be called from another thread than the other
  // operations, though not at the same time as any of them.
  base::Error Write(std::string_view data);
  // Publish flushes the content to disk and links it under the target name.
  base::Error Publish();
  // PublishReplacing is Publish that replaces a file (or link) of the name in
  // one rename, so a reader sees the old content or the new, never a mix.
  // A directory of the name is not replaced.
  base::Error PublishReplacing();
  // Discard drops an unpublished file and its temporary name, if any.
  void Discard();

 private:
  base::Error openHidden();
  base::Error copyIntoHidden();
  base::Error publishHidden();
  void published();

  UniqueFd dir_;
  std::string name_;
  std::string shown_;
  std::string hiddenName_;  // set while a hidden temporary name exists in dir_
  UniqueFd fd_;
  mode_t mode_ = 0666;
  off_t written_ = 0;  // bytes written so far
  bool unnamed_ = false;
};

}  // namespace tallowbin
