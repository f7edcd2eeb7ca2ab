// MKCOL, PUT and DELETE: the writes of one resource.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "httpd/core/held_memory.h"
#include "httpd/core/off_loop.h"
#include "tallowbin/atomic_file.h"
#include "tallowbin/dav_resource.h"
#include "tallowbin/fs_error.h"
#include "tallowbin/operation_log.h"
#include "tallowbin/remove_tree.h"

namespace tallowbin {
namespace {

// PUT's body is written a buffer at a time on the work pool, as uploads are.
constexpr std::size_t kPutBuffer = 256 * 1024;

std::string_view relative(const DavTarget& t) { return std::string_view(t.path).substr(1); }

// parentMissing answers a target whose parent cannot be used: 409 when it is
// not there (RFC 4918 9.3.1, 9.7.1), else by its errno.
void replyParent(httpd::ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    replyText(w, 409, "the parent collection does not exist");
    return;
  }
  replyErrno(w, err);
}

}  // namespace

void davMkcol(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s) {
  DavTarget t;
  resolveTarget(*s.root, r.path, t);
  WriteCheck check;
  if (!parseWriteCheck(w, r, check)) return;
  std::string body;
  if (int status = readBody(r, body)) {
    replyText(w, status, "unreadable body");
    return;
  }
  // No body format for MKCOL is defined here (RFC 4918 9.3).
  if (!body.empty()) {
    replyText(w, 415, "MKCOL takes no body");
    return;
  }
  if (t.IsRoot() || t.exists) {
    w.Header().Set("Allow", "OPTIONS, GET, HEAD, PROPFIND, PROPPATCH, COPY, MOVE, DELETE, LOCK");
    replyText(w, 405, "the resource exists");
    return;
  }
  if (t.hidden || !writableName(t.name)) {
    replyText(w, 403, "this name is the server's own");
    return;
  }
  if (t.parentErr != 0) return replyParent(w, t.parentErr);
  if (!checkIf(w, s, check, t) || !checkLocks(w, s, check, t.parent, false)) return;
  if (::mkdirat(t.parentFd.Get(), t.name.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      replyText(w, 405, "the resource exists");
    } else {
      replyParent(w, err);
    }
    return;
  }
  logChange("mkcol", relative(t), "", r.remoteAddr, r.account);
  reply(w, 201);
}

void davPut(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s) {
  DavTarget t;
  resolveTarget(*s.root, r.path, t);
  WriteCheck check;
  if (!parseWriteCheck(w, r, check)) return;
  if (t.IsRoot() || t.IsDir()) {
    replyText(w, 405, "a collection cannot be written");
    return;
  }
  if (t.hidden || !writableName(t.name)) {
    replyText(w, 403, "this name is the server's own");
    return;
  }
  // A partial PUT would be taken for the whole file (RFC 9110 14.5).
  if (r.header.Has("Content-Range")) {
    replyText(w, 400, "Content-Range is not supported on PUT");
    return;
  }
  if (t.parentErr != 0) return replyParent(w, t.parentErr);
  if (t.exists && !S_ISREG(t.lst.st_mode) && !S_ISLNK(t.lst.st_mode)) {
    replyText(w, 405, "only files can be written");
    return;
  }
  if (!checkIf(w, s, check, t) || !checkLocks(w, s, check, t.path, false)) return;
  if (!t.exists && !checkLocks(w, s, check, t.parent, false)) return;

  // The file replaced keeps its dead properties: they are the resource's,
  // and a client that saves a document anew expects them still there.
  UniqueFd old;
  if (t.exists && S_ISREG(t.lst.st_mode)) old.Reset(openEntry(t));
  // Shared with the jobs that write and publish it, which may outlive the request.
  auto file = std::make_shared<AtomicFile>();
  UniqueFd dirFd(::fcntl(t.parentFd.Get(), F_DUPFD_CLOEXEC, 0));
  if (auto err = file->Open(std::move(dirFd), t.name, t.path)) {
    replyErrno(w, err.Errno() != 0 ? err.Errno() : EIO);
    return;
  }
  // The buffer counts in the server's budget for upload buffers, as an
  // upload's do; one the budget drops ends with 503.
  struct BudgetShare {
    httpd::HeldMemory* budget;
    ~BudgetShare() {
      if (budget != nullptr) budget->Hold(0);
    }
  } share{r.uploadMemory};
  if (share.budget != nullptr && !share.budget->Hold(kPutBuffer)) {
    replyText(w, 503, "the server's upload buffers are full");
    return;
  }
  std::uint64_t size = 0;
  while (true) {
    auto chunk = std::make_shared<std::string>();
    chunk->resize(kPutBuffer);
    std::size_t held = 0;
    bool ended = false;
    while (held < chunk->size()) {
      httpd::ReadResult got =
          r.body->Read(std::span<char>(chunk->data() + held, chunk->size() - held));
      if (got.err) {
        // A body cut off stores nothing: the old file, if any, stays.
        replyText(w, 400, got.err.Text());
        return;
      }
      if (got.n == 0) {
        ended = true;
        break;
      }
      held += got.n;
    }
    chunk->resize(held);
    if (held > 0) {
      if (auto err = httpd::RunErrorOffLoop(r, [file, chunk] { return file->Write(*chunk); })) {
        replyErrno(w, err.Errno() != 0 ? err.Errno() : EIO);
        return;
      }
      size += held;
    }
    if (ended) break;
  }
  const bool replacing = t.exists;
  if (auto err = httpd::RunErrorOffLoop(r, [file, replacing] {
        return replacing ? file->PublishReplacing() : file->Publish();
      })) {
    // Another client's file took the name meanwhile: this one does not replace it.
    if (err.Errno() == EEXIST) {
      replyText(w, 412, "the resource was created meanwhile");
    } else {
      replyErrno(w, err.Errno() != 0 ? err.Errno() : EIO);
    }
    return;
  }
  if (old) {
    UniqueFd now(openEntry(t));
    if (now) (void)dav::CopyDeadProperties(old.Get(), now.Get());
  }
  logUpload(relative(t), size, r.remoteAddr, r.account);
  reply(w, replacing ? 204 : 201);
}

void davDelete(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s) {
  DavTarget t;
  resolveTarget(*s.root, r.path, t);
  WriteCheck check;
  if (!parseWriteCheck(w, r, check)) return;
  // Removing the root would leave the server nothing to serve.
  if (t.IsRoot()) {
    replyText(w, 403, "refusing to delete the root directory");
    return;
  }
  if (!t.exists) {
    replyErrno(w, t.parentErr != 0 ? t.parentErr : ENOENT);
    return;
  }
  if (!checkIf(w, s, check, t) || !checkLocks(w, s, check, t.path, true) ||
      !checkLocks(w, s, check, t.parent, false))
    return;
  auto removed = std::make_shared<std::uint64_t>(0);
  auto parentFd = std::make_shared<UniqueFd>(std::move(t.parentFd));
  const std::string name = t.name;
  const std::string shown = t.path;
  if (auto err = httpd::RunErrorOffLoop(r, [parentFd, name, shown, removed] {
        return RemoveTree(parentFd->Get(), name, shown, removed.get());
      })) {
    replyErrno(w, err.Errno() != 0 ? err.Errno() : EIO);
    return;
  }
  s.locks.Forget(t.path);
  logDelete(relative(t), *removed, r.remoteAddr, r.account);
  reply(w, 204);
}

}  // namespace tallowbin
