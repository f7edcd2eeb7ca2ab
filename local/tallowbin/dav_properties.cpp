// PROPFIND and PROPPATCH: the live properties from the file's attributes and
// its file system, the dead ones from its extended attributes.

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/clean_path.h"
#include "httpd/core/off_loop.h"
#include "httpd/http/errno_status.h"
#include "httpd/http/http_date.h"
#include "httpd/http/mime_types.h"
#include "tallowbin/dav_resource.h"
#include "tallowbin/hidden_names.h"
#include "tallowbin/operation_log.h"
#include "tallowbin/url_path.h"

namespace tallowbin {
namespace {

using dav::PropName;

// The live properties, in the order allprop shows them. The quota
// properties (RFC 4331) are shown only to a client that names them.
constexpr std::string_view kLive[] = {
    "resourcetype",   "getcontentlength", "getlastmodified", "creationdate",  "getetag",
    "getcontenttype", "displayname",      "supportedlock",   "lockdiscovery",
};
constexpr std::string_view kQuota[] = {"quota-available-bytes", "quota-used-bytes"};

bool isLive(const PropName& n) {
  if (n.ns != dav::kDavNs) return false;
  return std::find(std::begin(kLive), std::end(kLive), n.local) != std::end(kLive) ||
         std::find(std::begin(kQuota), std::end(kQuota), n.local) != std::end(kQuota);
}

// One resource of a PROPFIND answer.
struct Entry {
  std::string path;  // URL path, a collection's with a trailing "/"
  std::string name;  // the last element, "" for the root
  struct stat st {};
  UniqueFd fd;  // for its dead properties and its file system; may be closed
};

std::string isoDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// liveValue is the content of a live property of e, or nothing when e has none.
std::optional<std::string> liveValue(std::string_view local, const Entry& e, DavShared& s) {
  const bool dir = S_ISDIR(e.st.st_mode);
  if (local == "resourcetype") return dir ? std::string("<D:collection/>") : std::string();
  if (local == "getcontentlength") {
    if (dir) return std::nullopt;
    return std::to_string(e.st.st_size);
  }
  if (local == "getlastmodified") return httpd::FormatHttpDate(e.st.st_mtim.tv_sec);
  if (local == "creationdate") return isoDate(e.st.st_mtim.tv_sec);
  if (local == "getetag") return dav::EscapeXmlText(entityTag(e.st));
  if (local == "getcontenttype") {
    if (dir) return std::nullopt;
    std::string_view type = httpd::TypeByExtension(extension(e.name));
    return dav::EscapeXmlText(type.empty() ? "application/octet-stream" : type);
  }
  if (local == "displayname") return dav::EscapeXmlText(e.name);
  if (local == "supportedlock") return dav::SupportedLockMarkup();
  if (local == "lockdiscovery") {
    std::string path = e.path;
    if (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return dav::LockDiscoveryMarkup(s.locks.Covering(path), dav::LockClock::now());
  }
  if (local == "quota-available-bytes" || local == "quota-used-bytes") {
    struct statvfs vfs;
    if (!e.fd || ::fstatvfs(e.fd.Get(), &vfs) != 0) return std::nullopt;
    const unsigned long long unit = vfs.f_frsize;
    if (local == "quota-available-bytes") return std::to_string(vfs.f_bavail * unit);
    return std::to_string((vfs.f_blocks - vfs.f_bfree) * unit);
  }
  return std::nullopt;
}

dav::PropertyOut live(std::string_view local, std::string markup) {
  return dav::PropertyOut{PropName{std::string(dav::kDavNs), std::string(local)}, std::move(markup),
                          false};
}

// describe is the response for e.
dav::ResponseOut describe(const dav::PropfindBody& body, Entry& e, DavShared& s) {
  dav::ResponseOut out;
  out.path = e.path;
  dav::Propstat found{200, {}};
  dav::Propstat missing{404, {}};
  auto addLive = [&](std::string_view local, bool namesOnly) {
    std::optional<std::string> v = liveValue(local, e, s);
    if (!v) return false;
    found.props.push_back(live(local, namesOnly ? std::string() : std::move(*v)));
    return true;
  };
  std::vector<dav::DeadProperty> dead;
  if (body.kind != dav::PropfindBody::Kind::kProp && e.fd)
    (void)dav::ListDeadProperties(e.fd.Get(), dead);

  switch (body.kind) {
    case dav::PropfindBody::Kind::kPropname:
      for (std::string_view local : kLive) addLive(local, true);
      for (const dav::DeadProperty& d : dead) found.props.push_back({d.name, "", false});
      break;
    case dav::PropfindBody::Kind::kAllprop:
      for (std::string_view local : kLive) addLive(local, false);
      for (const dav::DeadProperty& d : dead) found.props.push_back({d.name, d.fragment, true});
      for (const PropName& n : body.include) {
        if (n.ns == dav::kDavNs &&
            std::find(std::begin(kQuota), std::end(kQuota), n.local) != std::end(kQuota)) {
          if (!addLive(n.local, false)) missing.props.push_back({n, "", false});
        }
      }
      break;
    case dav::PropfindBody::Kind::kProp:
      for (const PropName& n : body.props) {
        if (isLive(n)) {
          if (!addLive(n.local, false)) missing.props.push_back({n, "", false});
          continue;
        }
        dav::DeadProperty d;
        bool has = false;
        if (e.fd) (void)dav::LoadDeadProperty(e.fd.Get(), n, d, has);
        if (has) {
          found.props.push_back({n, d.fragment, true});
        } else {
          missing.props.push_back({n, "", false});
        }
      }
      break;
  }
  if (!found.props.empty()) out.propstats.push_back(std::move(found));
  if (!missing.props.empty()) out.propstats.push_back(std::move(missing));
  if (out.propstats.empty()) out.propstats.push_back({200, {}});
  return out;
}

// needsDescriptor tells whether answering body takes an open descriptor of
// each resource: for dead properties and the file system's space, not for
// the attributes a stat gives. Opening every member costs a listing a third.
bool needsDescriptor(const dav::PropfindBody& body) {
  if (body.kind != dav::PropfindBody::Kind::kProp) return true;
  for (const PropName& n : body.props) {
    if (!isLive(n)) return true;
    if (std::find(std::begin(kQuota), std::end(kQuota), n.local) != std::end(kQuota)) return true;
  }
  return false;
}

// A collection's members as a PROPFIND of depth 1 describes them.
struct Listing {
  UniqueFd dirFd;
  std::vector<Entry> entries;  // without descriptors: each is opened as it is described
  int err = 0;
};

// listMembers reads the collection at dirPath: the server's own names left
// out, only files and directories (what the file server serves), sorted.
void listMembers(const std::string& dirPath, DavShared& s, Listing& out) {
  out.err = OpenUnderRoot(dirPath, out.dirFd, *s.root);
  if (out.err != 0) return;
  int listFd = ::openat(out.dirFd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) {
    out.err = errno;
    return;
  }
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    out.err = errno;
    ::close(listFd);
    return;
  }
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == ".." || isHiddenName(name)) continue;
    Entry e;
    e.name = name;
    if (::fstatat(out.dirFd.Get(), name.c_str(), &e.st, 0) != 0) continue;  // gone, or dangling
    if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) continue;
    e.path = base::JoinPath(dirPath, name) + (S_ISDIR(e.st.st_mode) ? "/" : "");
    out.entries.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(out.entries.begin(), out.entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

// writeListing answers a PROPFIND of depth 1 a batch of members at a time,
// each batch described on the work pool: a collection of 100000 files holds
// neither the loop nor the whole answer in memory at once.
void writeListing(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s,
                  const dav::PropfindBody& body, Entry& self, const std::string& path) {
  constexpr std::size_t kBatch = 512;
  auto listing = std::make_shared<Listing>();
  DavShared* shared = &s;  // lives as long as the chain, which outlives any job
  if (auto err = httpd::RunOffLoop(r, [=] { listMembers(path, *shared, *listing); })) {
    replyText(w, 500, err.Text());
    return;
  }
  if (listing->err != 0) {
    replyErrno(w, listing->err);
    return;
  }
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(207);
  auto text = std::make_shared<std::string>(dav::MultistatusHead());
  dav::AppendResponse(describe(body, self, s), *text);
  const bool open = needsDescriptor(body);
  const std::size_t n = listing->entries.size();
  for (std::size_t from = 0; from < n; from += kBatch) {
    const std::size_t to = std::min(n, from + kBatch);
    auto batch = [=] {
      for (std::size_t i = from; i < to; ++i) {
        Entry& e = listing->entries[i];
        if (open) e.fd.Reset(openEntryAt(listing->dirFd.Get(), e.name));
        dav::AppendResponse(describe(body, e, *shared), *text);
        e.fd.Reset();
      }
    };
    if (httpd::RunOffLoop(r, batch)) return;
    if (w.Write(*text).err) return;  // the client has gone
    text->clear();
  }
  text->append(dav::MultistatusTail());
  w.Write(*text);
}

}  // namespace

void davPropfind(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s) {
  dav::Depth depth = dav::Depth::kInfinity;
  if (r.header.Has("Depth")) {
    if (auto err = dav::ParseDepth(r.header.Get("Depth"), depth)) {
      replyText(w, 400, err.Text());
      return;
    }
  }
  // A whole tree in one answer costs without bound; clients ask level by level.
  if (depth == dav::Depth::kInfinity) {
    reply(w, 403, dav::WriteError("propfind-finite-depth"));
    return;
  }
  std::string text;
  if (int status = readBody(r, text)) {
    replyText(w, status, "unreadable body");
    return;
  }
  dav::PropfindBody body;
  if (dav::BodyError err = dav::ParsePropfind(text, body)) {
    replyText(w, err.status, err.text);
    return;
  }
  DavTarget t;
  resolveTarget(*s.root, r.path, t);
  if (!t.exists) {
    replyErrno(w, t.parentErr != 0 ? t.parentErr : ENOENT);
    return;
  }
  // Non-files are not served (the file server answers them 404): not described either.
  if (!S_ISREG(t.st.st_mode) && !S_ISDIR(t.st.st_mode)) {
    replyErrno(w, ENOENT);
    return;
  }
  Entry self;
  self.path = t.Href();
  self.name = t.name;
  self.st = t.st;
  if (needsDescriptor(body)) self.fd.Reset(openEntry(t));
  if (depth == dav::Depth::kOne && t.IsDir()) {
    writeListing(w, r, s, body, self, t.path);
    return;
  }
  // One resource costs what a stat does: the trip to the pool would cost more.
  reply(w, 207, dav::WriteMultistatus({describe(body, self, s)}));
}

void davProppatch(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s) {
  DavTarget t;
  resolveTarget(*s.root, r.path, t);
  WriteCheck check;
  if (!parseWriteCheck(w, r, check)) return;
  if (!t.exists) {
    replyErrno(w, t.parentErr != 0 ? t.parentErr : ENOENT);
    return;
  }
  if (!checkIf(w, s, check, t) || !checkLocks(w, s, check, t.path, false)) return;
  std::string text;
  if (int status = readBody(r, text)) {
    replyText(w, status, "unreadable body");
    return;
  }
  dav::ProppatchBody body;
  if (dav::BodyError err = dav::ParseProppatch(text, body)) {
    replyText(w, err.status, err.text);
    return;
  }
  UniqueFd fd(openEntry(t));
  if (!fd) {
    replyErrno(w, errno);
    return;
  }

  // All or nothing (RFC 4918 9.2): what was done before a failure is undone.
  struct Undo {
    PropName name;
    bool had = false;
    dav::DeadProperty before;
  };
  std::vector<Undo> done;
  int failedStatus = 0;
  std::size_t failedAt = body.ops.size();
  for (std::size_t i = 0; i < body.ops.size(); ++i) {
    const dav::PropPatchOp& op = body.ops[i];
    if (isLive(op.name)) {
      failedStatus = 403;
      failedAt = i;
      break;
    }
    Undo u{op.name, false, {}};
    (void)dav::LoadDeadProperty(fd.Get(), op.name, u.before, u.had);
    base::Error err = op.remove ? dav::RemoveDeadProperty(fd.Get(), op.name)
                                : dav::StoreDeadProperty(fd.Get(), {op.name, op.fragment});
    if (err) {
      const int e = err.Errno();
      failedStatus = dav::IsUnsupported(err)            ? 403
                     : (e == ENOSPC || e == E2BIG)      ? 507
                     : e == ENAMETOOLONG || e == ERANGE ? 403
                     : e != 0                           ? httpd::ErrnoStatus(e)
                                                        : 403;
      failedAt = i;
      break;
    }
    done.push_back(std::move(u));
  }
  if (failedStatus != 0) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->had) {
        (void)dav::StoreDeadProperty(fd.Get(), it->before);
      } else {
        (void)dav::RemoveDeadProperty(fd.Get(), it->name);
      }
    }
  }
  dav::ResponseOut out;
  out.path = t.Href();
  if (failedStatus == 0) {
    dav::Propstat ok{200, {}};
    for (const dav::PropPatchOp& op : body.ops) ok.props.push_back({op.name, "", false});
    out.propstats.push_back(std::move(ok));
    logChange("proppatch", std::string_view(t.path).substr(1), "", r.remoteAddr, r.account);
  } else {
    dav::Propstat failed{failedStatus, {{body.ops[failedAt].name, "", false}}};
    dav::Propstat dependent{424, {}};
    for (std::size_t i = 0; i < body.ops.size(); ++i)
      if (i != failedAt) dependent.props.push_back({body.ops[i].name, "", false});
    out.propstats.push_back(std::move(failed));
    if (!dependent.props.empty()) out.propstats.push_back(std::move(dependent));
    if (isLive(body.ops[failedAt].name)) out.precondition = "cannot-modify-protected-property";
  }
  reply(w, 207, dav::WriteMultistatus({out}));
}

}  // namespace tallowbin
