/*
 * Turns a URL path into an open parent directory and a last name, and gives the DAV methods their
 * shared guards and replies. resolveTarget fills a DavTarget, and openEntry later opens the name
 * through the parent descriptor kept there. Writers call parseWriteCheck first, since checkIf and
 * checkLocks work from what it stored. These three send the refusal themselves, so a caller that
 * gets false must just return; readBody hands back a status and leaves the reply to its caller.
 */
#include "tallowbin/dav_resource.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <span>

#include "base/clean_path.h"
#include "httpd/http/errno_status.h"
#include "httpd/http/error_reply.h"
#include "httpd/http/status.h"
#include "tallowbin/hidden_names.h"
#include "tallowbin/markers.h"
#include "tallowbin/url_path.h"

namespace tallowbin {

std::string davPath(std::string_view urlPath) {
  std::string path = base::CleanPath(urlPath.empty() ? "/" : urlPath);
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// The outcome is in the fields: a nonzero parentErr means the parent could not be opened or the
// path is hidden; zero with exists false means the stat of the name itself failed.
void resolveTarget(const RootDir& root, std::string_view urlPath, DavTarget& t) {
  t.path = davPath(urlPath);
  t.exists = false;
  t.hidden = false;
  if (t.path == "/") {
    t.parent = "/";
    t.name.clear();
  } else {
    t.parent = dirPart(t.path);
    t.name = std::string(lastElement(t.path));
  }
  // The server's own files are not part of the tree, at any depth.
  for (std::size_t at = 1; at < t.path.size();) {
    // For "/a/b" the passes test "a" (1 to 2) and "b" (3 to 4); "/" has no element and skips the
    // loop.
    std::size_t end = t.path.find('/', at);
    if (end == std::string::npos) end = t.path.size();
    if (isHiddenName(std::string_view(t.path).substr(at, end - at))) {
      t.hidden = true;
      t.parentErr = ENOENT;
      return;
    }
    at = end + 1;
  }
  t.parentErr = OpenUnderRoot(t.parent, t.parentFd, root);
  if (t.parentErr != 0) return;
  const char* name = t.IsRoot() ? "" : t.name.c_str();
  // The root has no name below its parent, so the descriptor itself is examined.
  const int flags = t.IsRoot() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(t.parentFd.Get(), name, &t.lst, flags) != 0) return;
  t.exists = true;
  t.st = t.lst;
  // A link is shown as what it leads to; a dangling one as itself.
  if (S_ISLNK(t.lst.st_mode)) {
    struct stat followed;
    if (::fstatat(t.parentFd.Get(), name, &followed, 0) == 0) t.st = followed;
  }
}

int openEntryAt(int dirFd, const std::string& name) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOFOLLOW makes a
  // symbolic link fail. An empty name reopens the directory itself.
  return ::openat(dirFd, name.empty() ? "." : name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int openEntry(const DavTarget& t) { return openEntryAt(t.parentFd.Get(), t.name); }

std::string entityTag(const struct stat& st) {
  char buf[80];
  const unsigned long long mtime =
      static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
      static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  // Inode 16, size 255 and an mtime of exactly 1 s give "10-ff-3b9aca00", quotes included.
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size), mtime);
  return buf;
}

bool writableName(std::string_view name) {
  return !name.empty() && !isHiddenName(name) && !isMarkerName(name) &&
         name.find_first_of("\r\n") == std::string_view::npos;
}

int readBody(httpd::Request& r, std::string& out) {
  out.clear();
  char buf[16384];
  while (true) {
    httpd::ReadResult got = r.body->Read(std::span<char>(buf, sizeof buf));
    if (got.err) return 400;
    if (got.n == 0) return 0;
    // Tested before the append, so out never outgrows the limit; a body of exactly that size
    // passes.
    if (out.size() + got.n > dav::kMaxBodyBytes) return 413;
    out.append(buf, got.n);
  }
}

void reply(httpd::ResponseWriter& w, int status, std::string_view xml) {
  if (!xml.empty()) w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(status);
  if (!xml.empty()) w.Write(xml);
}

void replyText(httpd::ResponseWriter& w, int status, std::string_view text) {
  httpd::ReplyError(w, text, status);
}

void replyErrno(httpd::ResponseWriter& w, int err) {
  const int status = err == EXDEV ? 403 : httpd::ErrnoStatus(err);
  replyText(w, status,
            err == EXDEV ? std::string_view("leads outside the served directory")
                         : std::string_view(httpd::StatusText(status)));
}

bool parseWriteCheck(httpd::ResponseWriter& w, const httpd::Request& r, WriteCheck& c) {
  const std::string_view value = r.header.Get("If");
  c.hasIf = r.header.Has("If");
  // submitted stays as the caller made it, so with a fresh WriteCheck checkLocks counts no token
  // as submitted.
  if (!c.hasIf) return true;
  if (auto err = dav::ParseIfHeader(value, c.ifHeader)) {
    replyText(w, 400, err.Text());
    return false;
  }
  c.submitted = dav::SubmittedTokens(c.ifHeader);
  return true;
}

bool checkLocks(httpd::ResponseWriter& w, DavShared& s, const WriteCheck& c, std::string_view path,
                bool tree) {
  const std::vector<dav::Lock> held = s.locks.Unsubmitted(path, tree, c.submitted);
  if (held.empty()) return true;
  std::vector<std::string> paths;
  for (const dav::Lock& l : held) paths.push_back(l.path);
  reply(w, 423, dav::WriteError("lock-token-submitted", paths));
  return false;
}

bool checkIf(httpd::ResponseWriter& w, DavShared& s, const WriteCheck& c, const DavTarget& t) {
  if (!c.hasIf) return true;
  // An empty resource means the request's own target; a named one is resolved afresh. One that
  // cannot be parsed yields a state without etag or tokens instead of ending the evaluation.
  auto state = [&](std::string_view resource) {
    dav::ResourceState out;
    DavTarget other;
    const DavTarget* about = &t;
    if (!resource.empty()) {
      dav::Destination d;
      if (dav::ParseDestination(resource, d)) return out;
      resolveTarget(*s.root, d.path, other);
      about = &other;
    }
    out.exists = about->exists;
    if (about->exists) out.etag = entityTag(about->st);
    for (const dav::Lock& l : s.locks.Covering(about->path)) out.tokens.push_back(l.token);
    return out;
  };
  if (dav::EvaluateIf(c.ifHeader, state)) return true;
  replyText(w, 412, "the If header does not hold");
  return false;
}

}  // namespace tallowbin
