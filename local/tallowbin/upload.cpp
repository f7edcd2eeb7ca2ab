#include "tallowbin/upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clean_path.h"
#include "base/quote.h"
#include "httpd/core/held_memory.h"
#include "httpd/core/mapped_bytes.h"
#include "httpd/core/off_loop.h"
#include "httpd/form/multipart_reader.h"
#include "httpd/http/redirect.h"
#include "httpd/http/url_escape.h"
#include "tallowbin/atomic_file.h"
#include "tallowbin/folder_path.h"
#include "tallowbin/fs_error.h"
#include "tallowbin/operation_log.h"
#include "tallowbin/root_dir.h"
#include "tallowbin/unique_fd.h"
#include "tallowbin/url_path.h"

namespace tallowbin {
namespace {

constexpr std::string_view kFileField = "file";
// An upload's buffers start small, as a client that stalls holds them all the
// while, and grow while the client fills them up to the write size that keeps
// uploads at disk speed.
constexpr std::size_t kFirstBuffer = 64 * 1024;
constexpr std::size_t kCopyBuffer = 1024 * 1024;
constexpr char kBuffersFull[] = "upload: the server's upload buffers are full";

constexpr std::string_view kPathField = "path";
constexpr std::string_view kMkdirField = "mkdir";
// A field's value is a path; more than this is no path (PATH_MAX and a byte).
constexpr std::size_t kFieldLimit = PATH_MAX + 1;

// storedName is the last element of the submitted file name, or "" when that
// cannot name a file in the directory.
std::string_view storedName(std::string_view submitted) {
  std::size_t slash = submitted.rfind('/');
  std::string_view name = slash == std::string_view::npos ? submitted : submitted.substr(slash + 1);
  return isStorableName(name) ? name : std::string_view();
}

// readField reads the value of a small text field; one longer than
// kFieldLimit is cut there, which no element check then passes.
base::Error readField(httpd::MultipartPart& part, std::string& value) {
  value.clear();
  char buf[4096];
  while (true) {
    httpd::ReadResult got = part.Read(std::span<char>(buf, sizeof buf));
    if (got.err) return got.err;
    if (got.n == 0) return {};
    if (value.size() < kFieldLimit) value.append(buf, std::min(got.n, kFieldLimit - value.size()));
  }
}

// A buffer on its way to the file, owned by the writing job as much as by the
// upload: the job may outlive the request.
struct Chunk {
  httpd::MappedBytes data;
  std::size_t cap = 0;
  std::size_t held = 0;
  base::Error err;  // of writing it

  // Room makes the buffer at least n bytes long, dropping what it held. Its
  // bytes are not filled in: only what the client sends touches its pages,
  // and they go back to the system when it is freed.
  void Room(std::size_t n) {
    if (cap >= n) return;
    data = {};
    data = httpd::MappedBytes(n);
    cap = n;
  }
};

// fill reads from the part until the chunk is full or the part ends.
base::Error fill(httpd::MultipartPart& part, Chunk& c, bool& ended) {
  // The buffer is filled before it is written: reads come in pieces of the
  // connection's size, and fewer, larger writes cost the system less.
  c.held = 0;
  while (c.held < c.cap) {
    httpd::ReadResult got = part.Read(std::span<char>(c.data.data() + c.held, c.cap - c.held));
    if (got.err) return got.err;
    if (got.n == 0) {
      ended = true;
      break;
    }
    c.held += got.n;
  }
  return {};
}

// copyPart writes the part into the file. Each full buffer is written on the
// work pool while the next one is received: a write can wait for the disk
// when much is waiting to be written back, and a client that sends faster
// than the part is parsed would otherwise keep the loop from its other
// connections for the whole upload; waiting for the write gives them their
// turn once a buffer. The buffers count in the server's budget for upload
// buffers: an upload it chooses to drop ends with an error.
base::Error copyPart(httpd::Request& r, httpd::MultipartPart& part,
                     const std::shared_ptr<AtomicFile>& file, std::uint64_t& copied) {
  auto filling = std::make_shared<Chunk>();
  auto writing = std::make_shared<Chunk>();
  // held tells the budget what the buffers hold, the form reader's own among
  // them (its pages are touched as the part passes through); false: give up.
  auto held = [&](std::size_t bytes) {
    return r.uploadMemory == nullptr ||
           r.uploadMemory->Hold(bytes == 0 ? 0 : bytes + httpd::kMultipartChunk);
  };
  struct Unheld {
    decltype(held)& tell;
    ~Unheld() { tell(0); }
  } unheld{held};
  std::size_t size = kFirstBuffer;  // of the next buffer to fill
  httpd::OffLoop::JobPtr job;       // writing the chunk `writing`, if any
  // written waits for the chunk being written, if any, and counts it.
  auto written = [&]() -> base::Error {
    if (!job) return {};
    httpd::OffLoop::JobPtr done = std::move(job);
    if (auto err = r.offLoop->Wait(*done)) return err;
    if (writing->err) return writing->err;
    copied += writing->held;
    return {};
  };
  bool ended = false;
  while (!ended) {
    filling->Room(size);
    if (!held(filling->cap + writing->cap)) return base::Error(kBuffersFull, ENOBUFS);
    if (auto err = fill(part, *filling, ended)) {
      // Dropped by the budget while waiting: the wait was cut short for that.
      return held(filling->cap + writing->cap) ? err : base::Error(kBuffersFull, ENOBUFS);
    }
    // A client that filled the buffer keeps up with it: the next is larger.
    if (filling->held == filling->cap) size = std::min(size * 2, kCopyBuffer);
    if (auto err = written()) return err;
    if (filling->held == 0) break;
    std::swap(filling, writing);
    auto write = [file, c = writing] {
      c->err = file->Write(std::string_view(c->data.data(), c->held));
    };
    if (r.offLoop == nullptr) {  // a request made by hand, in a test
      write();
      if (writing->err) return writing->err;
      copied += writing->held;
      continue;
    }
    job = r.offLoop->Start(std::move(write), httpd::Lane::kBlocking);
  }
  return written();
}

// fromFileSystem tells whether err came from the file system (which gives
// an errno and names the file), rather than from reading the form, the
// client's body, or from the upload buffers' budget (ENOBUFS): after those the
// form cannot be read on.
bool fromFileSystem(const base::Error& err) { return err.Errno() != 0 && err.Errno() != ENOBUFS; }

// notStored is the failure of the file shown (its URL path) by err. An error of
// the file system names the file already; the others get the name in front.
OperationFailure notStored(std::string_view shown, const base::Error& err) {
  if (fromFileSystem(err)) return OperationFailure(err);
  const int status = err.Errno() != 0 ? httpd::ErrnoStatus(err.Errno()) : 400;
  return OperationFailure(status, std::string(shown) + ": " + err.Text());
}

// A file whose part has been copied and which waits for the form to go on
// intact before it is published.
struct Copied {
  std::shared_ptr<AtomicFile> file;
  std::string shown;  // its URL path
  std::uint64_t size = 0;
  MadeFolders made;  // on its way, removed again unless it is published
};

// receiveFile stores the file of part into the directory dir (a URL path) as far
// as it can before the next part: its content is copied to a new AtomicFile.
// With a relative path (the form's "path" field before the part), the file
// goes to that path beneath dir, and the folders on the way that are missing
// are made. formBroken is set when the form could not be read on.
OperationFailure receiveFile(httpd::Request& r, httpd::MultipartPart& part, const std::string& dir,
                             const std::string* relPath, const RootDir& root, Copied& out,
                             bool& formBroken) {
  std::vector<std::string_view> folders;
  std::string_view name;
  if (relPath != nullptr) {
    if (!splitFolderPath(*relPath, folders))
      return OperationFailure(400, "invalid path " + base::Quote(*relPath));
    name = folders.back();
    folders.pop_back();
  } else {
    name = storedName(part.FileName());
    // A view of the part's own name: std::string's substr would be a temporary.
    const std::string_view submitted = part.FileName();
    const std::string_view last = submitted.substr(submitted.rfind('/') + 1);
    if (name.empty() && last.size() > NAME_MAX) {
      // The name is the client's: one too long for any file system is a bad
      // request, where a path too long elsewhere names nothing (404).
      const std::string shown = base::JoinPath(dir, last);
      return OperationFailure(400, FsError("open", shown, ENAMETOOLONG).Text());
    }
    if (name.empty())
      return OperationFailure(400, "invalid file name " + base::Quote(part.FileName()));
  }
  std::string shownDir = dir;
  for (std::string_view folder : folders) shownDir = base::JoinPath(shownDir, folder);
  const std::string shown = base::JoinPath(shownDir, name);

  // The directory is found beneath the root once, and everything after is
  // relative to it: a directory swapped for a link meanwhile changes nothing.
  UniqueFd dirFd;
  if (int err = OpenUnderRoot(dir, dirFd, root))
    return OperationFailure(BeneathError("open", shown, err));
  MadeFolders made;
  std::size_t failedAt = 0;
  if (int err = openFolders(dirFd, folders, made, failedAt)) {
    std::string at = dir;
    for (std::size_t i = 0; i <= failedAt; ++i) at = base::JoinPath(at, folders[i]);
    made.Undo();
    return OperationFailure(BeneathError("mkdir", at, err));
  }
  // Whatever stops the file now takes the folders made for it along.
  struct UndoUnlessStored {
    MadeFolders& made;
    bool stored = false;
    ~UndoUnlessStored() {
      if (!stored) made.Undo();
    }
  } undo{made};
  // The name itself is not followed: a link there, to anything, exists. This
  // only answers early; the link into place refuses to replace in any case.
  struct stat st;
  if (::fstatat(dirFd.Get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return OperationFailure(ExistsError(shown));
    return OperationFailure(FsError("open", shown, EISDIR));
  }

  // Shared with the publishing job, which may outlive this request.
  auto file = std::make_shared<AtomicFile>();
  if (auto err = file->Open(std::move(dirFd), std::string(name), shown))
    return OperationFailure(err);
  std::uint64_t size = 0;
  if (auto err = copyPart(r, part, file, size)) {
    formBroken = !fromFileSystem(err);
    return notStored(shown, err);
  }
  undo.stored = true;
  out = Copied{std::move(file), shown, size, std::move(made)};
  return {};
}

// makeFolder makes the folder at the relative path rel beneath the directory
// dir (a URL path), with the folders on the way, and logs it. The folder
// itself must be new.
OperationFailure makeFolder(httpd::Request& r, const std::string& dir, const std::string& rel,
                            const RootDir& root) {
  std::vector<std::string_view> folders;
  if (!splitFolderPath(rel, folders))
    return OperationFailure(400, "invalid folder name " + base::Quote(rel));
  const std::string_view name = folders.back();
  folders.pop_back();
  std::string shown = dir;
  for (std::string_view folder : folders) shown = base::JoinPath(shown, folder);
  shown = base::JoinPath(shown, name);
  UniqueFd dirFd;
  if (int err = OpenUnderRoot(dir, dirFd, root))
    return OperationFailure(BeneathError("open", shown, err));
  MadeFolders made;
  std::size_t failedAt = 0;
  if (int err = openFolders(dirFd, folders, made, failedAt)) {
    made.Undo();
    return OperationFailure(BeneathError("mkdir", shown, err));
  }
  if (::mkdirat(dirFd.Get(), std::string(name).c_str(), 0777) != 0) {
    const int err = errno;
    made.Undo();
    if (err == EEXIST) return OperationFailure(ExistsError(shown));
    return OperationFailure(FsError("mkdir", shown, err));
  }
  logMkdir(std::string_view(shown).substr(1), r.remoteAddr, r.account);
  return {};
}

// publish links a copied file into place and logs it.
OperationFailure publish(httpd::Request& r, Copied& c) {
  // Flushing a large file to disk takes seconds; meanwhile the loop serves
  // its other connections.
  std::shared_ptr<AtomicFile> file = std::move(c.file);
  if (auto err = httpd::RunErrorOffLoop(
          r, [file] { return file->Publish(); }, httpd::Lane::kBlocking)) {
    file.reset();
    c.made.Undo();
    return OperationFailure(err);
  }
  logUpload(std::string_view(c.shown).substr(1), c.size, r.remoteAddr, r.account);
  return {};
}

}  // namespace

OperationFailure upload(httpd::ResponseWriter& w, httpd::Request& r, const RootDir& root) {
  std::string boundary;
  if (auto err = httpd::MultipartBoundary(r.header.Get("Content-Type"), boundary))
    return OperationFailure(400, err.Text());
  httpd::MultipartReader form(*r.body, boundary);
  const std::string dir = dirPart(r.path);
  OperationFailure failed;  // of the files not stored
  bool sawFile = false;
  bool madeFolder = false;
  Copied copied;  // the last file copied, until the next part has arrived intact
  bool formBroken = false;
  // The relative path that the field "path" gave the next file part.
  std::string relPath;
  bool hasRelPath = false;
  while (!formBroken) {
    httpd::MultipartPart* part = nullptr;
    // A body cut off or garbled after a file part does not store that file:
    // a delimiter alone does not say that the client sent what it meant to.
    if (auto err = form.NextPart(part)) {
      failed.Add(copied.file ? notStored(copied.shown, err) : OperationFailure(400, err.Text()));
      if (copied.file) {
        copied.file.reset();
        copied.made.Undo();
      }
      break;
    }
    if (copied.file) {
      if (OperationFailure f = publish(r, copied)) failed.Add(f);
    }
    if (part == nullptr) break;
    if (!part->HasFileName() &&
        (part->FormName() == kPathField || part->FormName() == kMkdirField)) {
      std::string value;
      if (auto err = readField(*part, value)) {
        failed.Add(OperationFailure(400, err.Text()));
        break;
      }
      if (part->FormName() == kPathField) {
        relPath = std::move(value);
        hasRelPath = true;
      } else if (OperationFailure f = makeFolder(r, dir, value, root)) {
        failed.Add(f);
      } else {
        madeFolder = true;
      }
      continue;
    }
    if (part->FormName() != kFileField || !part->HasFileName()) continue;
    sawFile = true;
    const std::string* rel = hasRelPath ? &relPath : nullptr;
    if (OperationFailure f = receiveFile(r, *part, dir, rel, root, copied, formBroken))
      failed.Add(f);
    hasRelPath = false;  // a path is for the one file after it
  }
  if (!sawFile && !madeFolder && !failed) return OperationFailure(400, "http: no such file");
  if (failed) return failed;

  // Escaped, so that a directory named with "?", "#" or "%" is not read as the
  // start of a query or fragment, or as an escape.
  httpd::Redirect(w, r, httpd::EscapePath(dir + "/"), 303);
  return {};
}

}  // namespace tallowbin
