#pragma once

// What the WebDAV methods share: the resource a URL path names, resolved
// beneath the root; the answers they write; and the checks every write makes
// (the If header and the locks). One file per method group uses these
// (dav_properties.cpp, dav_changes.cpp, dav_copy_move.cpp, dav_locks.cpp).

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dav/dav.h"
#include "httpd/core/request.h"
#include "httpd/core/response_writer.h"
#include "tallowbin/page_cookie.h"
#include "tallowbin/root_dir.h"
#include "tallowbin/unique_fd.h"

namespace tallowbin {

// DavShared is what every WebDAV request of one chain works on. The lock
// table is the one state requests share besides the tree; it locks itself.
struct DavShared {
  std::shared_ptr<const RootDir> root;
  std::shared_ptr<const PageCookie> cookie;
  dav::LockTable locks;
};

// DavTarget is the resource a URL path names. The path is cleaned and has no
// trailing "/" ("/" for the root); the parent directory is opened beneath the
// root, and the entry itself is looked at without following a link.
struct DavTarget {
  std::string path;
  std::string parent;  // URL path of the parent; the root's is "/"
  std::string name;    // "" for the root
  UniqueFd parentFd;   // the root itself for the root
  int parentErr = 0;   // errno of opening the parent (EXDEV: a link out of the root)
  bool exists = false;
  bool hidden = false;  // an element is one of the server's own names: never found
  struct stat lst {};   // the entry itself
  struct stat st {};    // the entry with a link followed (equal to lst otherwise)

  bool IsRoot() const { return name.empty(); }
  bool IsDir() const { return exists && S_ISDIR(st.st_mode); }
  // Href is the path as an answer names it: a collection's ends in "/".
  std::string Href() const { return IsDir() && path != "/" ? path + "/" : path; }
};

// davPath cleans a decoded URL path and drops its trailing "/".
std::string davPath(std::string_view urlPath);

// resolveTarget fills t for the URL path (cleaned here).
void resolveTarget(const RootDir& root, std::string_view urlPath, DavTarget& t);

// openEntry opens the target (or the entry name of dirFd) for reading its
// attributes and extended attributes, never through a link. -1 with errno set.
int openEntry(const DavTarget& t);
int openEntryAt(int dirFd, const std::string& name);

// entityTag is the validator of a file as the file server's ETag and
// PROPFIND's getetag give it: from the inode, size and modification time, so
// any change of content or replacement changes it.
std::string entityTag(const struct stat& st);

// writableName tells whether a client may create or replace an entry called
// name: not one of the server's own names, nor a marker every link to which
// would run an operation.
bool writableName(std::string_view name);

// readBody reads the whole request body, at most dav::kMaxBodyBytes. Returns 0,
// or the status to answer (413 for a larger body, 400 for a broken one).
int readBody(httpd::Request& r, std::string& out);

// reply answers with status and, if given, an XML body.
void reply(httpd::ResponseWriter& w, int status, std::string_view xml = {});
// replyText answers with status and one line of text.
void replyText(httpd::ResponseWriter& w, int status, std::string_view text);
// replyErrno answers a failed system call by its errno.
void replyErrno(httpd::ResponseWriter& w, int err);

// WriteCheck is what a write must pass before it changes anything: the If
// header, when present, must hold, and every lock on what it changes must
// have its token submitted.
struct WriteCheck {
  bool hasIf = false;
  dav::IfHeader ifHeader;
  std::vector<std::string> submitted;
};

// parseWriteCheck reads r's If header; false when it cannot be read (answered 400).
bool parseWriteCheck(httpd::ResponseWriter& w, const httpd::Request& r, WriteCheck& c);

// checkLocks answers 423 (lock-token-submitted) and is false when a lock on
// path (with tree, on anything beneath it too) lacks its token.
bool checkLocks(httpd::ResponseWriter& w, DavShared& s, const WriteCheck& c, std::string_view path,
                bool tree);

// checkIf answers 412 and is false when the If header is present and does not
// hold for the request's resource t. It comes before checkLocks: a header
// that fails is 412 even when it names no lock's token (RFC 4918 10.4).
bool checkIf(httpd::ResponseWriter& w, DavShared& s, const WriteCheck& c, const DavTarget& t);

// The methods. Each answers the request in full.
void davPropfind(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s);
void davProppatch(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s);
void davMkcol(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s);
void davPut(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s);
void davDelete(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s);
void davCopyMove(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s, bool move);
void davLock(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s);
void davUnlock(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s);

}  // namespace tallowbin
