// LOCK and UNLOCK: write locks held in the chain's lock table.

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tallowbin/dav_resource.h"
#include "tallowbin/operation_log.h"
#include "tallowbin/unique_fd.h"

namespace tallowbin {
namespace {

// created speaks of the lock, not the file: a new lock on an existing file answers 200 and still
// carries Lock-Token, while a refresh leaves the header out.
void replyLock(httpd::ResponseWriter& w, int status, const dav::Lock& lock, bool created) {
  if (created) w.Header().Set("Lock-Token", "<" + lock.token + ">");
  reply(w, status, dav::LockAnswer(lock, dav::LockClock::now()));
}

}  // namespace

// An empty body refreshes a lock, any other asks for a new one. The file is made after Acquire, so
// a refused lock leaves no empty file behind.
void davLock(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s) {
  DavTarget t;
  resolveTarget(*s.root, r.path, t);
  WriteCheck check;
  if (!parseWriteCheck(w, r, check)) return;
  std::vector<dav::TimeoutWish> wishes;
  // A Timeout it cannot read gets the default, as the header is only a wish.
  if (r.header.Has("Timeout") && dav::ParseTimeout(r.header.Get("Timeout"), wishes)) wishes.clear();
  std::string text;
  if (int status = readBody(r, text)) {
    replyText(w, status, "unreadable body");
    return;
  }
  if (t.hidden) {
    replyErrno(w, ENOENT);
    return;
  }

  if (text.empty()) {
    // A refresh names its lock in the If header (RFC 4918 9.10.2).
    if (!check.hasIf) {
      replyText(w, 400, "a LOCK without a body refreshes the lock named by an If header");
      return;
    }
    // The first token that Refresh accepts for this path ends the search: if A fails and B is
    // accepted, B's lock is answered and later tokens stay untouched.
    for (const std::string& token : check.submitted) {
      dav::Lock lock;
      if (s.locks.Refresh(t.path, token, wishes, lock) == dav::LockFault::kNone) {
        replyLock(w, 200, lock, false);
        return;
      }
    }
    replyText(w, 412, "the If header names no lock of this resource");
    return;
  }

  dav::LockBody body;
  if (dav::BodyError err = dav::ParseLock(text, body)) {
    replyText(w, err.status, err.text);
    return;
  }
  dav::Depth depth = dav::Depth::kInfinity;
  if (r.header.Has("Depth")) {
    if (auto err = dav::ParseDepth(r.header.Get("Depth"), depth);
        err || depth == dav::Depth::kOne) {
      replyText(w, 400, "Depth must be 0 or infinity");
      return;
    }
  }
  if (!t.exists) {
    // Locking an unmapped URL makes an empty file (RFC 4918 7.3): Finder and
    // Office lock a name before they write it.
    if (t.IsRoot() || !writableName(t.name)) {
      replyText(w, 403, "this name is the server's own");
      return;
    }
    if (t.parentErr != 0) {
      if (t.parentErr == ENOENT || t.parentErr == ENOTDIR) {
        replyText(w, 409, "the parent collection does not exist");
      } else {
        replyErrno(w, t.parentErr);
      }
      return;
    }
    // A new name changes the parent's members, so the parent's locks must be submitted too. An
    // existing target skips checkLocks, as Acquire itself reports a conflict.
    if (!checkIf(w, s, check, t) || !checkLocks(w, s, check, t.parent, false)) return;
  } else if (!checkIf(w, s, check, t)) {
    return;
  }

  dav::Lock lock;
  switch (s.locks.Acquire(t.path, body.scope, depth == dav::Depth::kInfinity, body.owner, wishes,
                          lock)) {
    case dav::LockFault::kNone:
      break;
    case dav::LockFault::kConflict:
      reply(w, 423, dav::WriteError("no-conflicting-lock"));
      return;
    case dav::LockFault::kFull:
      replyText(w, 503, "the server holds as many locks as it can");
      return;
    default:
      replyText(w, 500, "no lock token could be made");
      return;
  }
  if (!t.exists) {
    // O_EXCL makes this fail with EEXIST if the name appeared after resolveTarget looked; the new
    // lock is then given back.
    UniqueFd made(::openat(t.parentFd.Get(), t.name.c_str(),
                           O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!made) {
      // Saved first, because Release may overwrite errno.
      const int err = errno;
      (void)s.locks.Release(t.path, lock.token);
      replyErrno(w, err);
      return;
    }
    logChange("lock", std::string_view(t.path).substr(1), "", r.remoteAddr, r.account);
  }
  // t.exists still tells of the time before openat, so a file made here answers 201.
  replyLock(w, t.exists ? 200 : 201, lock, true);
}

// The lock table alone decides: the file is not looked up, so a lock can be released after its
// file is gone. davPath gives the key davLock used, so "/a/" releases a lock taken on "/a".
void davUnlock(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s) {
  const std::string path = davPath(r.path);
  std::string token;
  if (auto err = dav::ParseLockToken(r.header.Get("Lock-Token"), token)) {
    replyText(w, 400, err.Text());
    return;
  }
  if (s.locks.Release(path, token) != dav::LockFault::kNone) {
    reply(w, 409, dav::WriteError("lock-token-matches-request-uri"));
    return;
  }
  reply(w, 204);
}

}  // namespace tallowbin
