#include "tallowbin/dav_layer.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "httpd/http/status.h"
#include "tallowbin/dav_resource.h"
#include "tallowbin/deliberate_request.h"
#include "tallowbin/operation_log.h"

namespace tallowbin {
namespace {

constexpr std::string_view kAllow =
    "OPTIONS, GET, HEAD, POST, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK";

enum class Method {
  kOther,
  kOptions,
  kGet,
  kPropfind,
  kProppatch,
  kMkcol,
  kPut,
  kDelete,
  kCopy,
  kMove,
  kLock,
  kUnlock
};

Method methodOf(std::string_view m) {
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"OPTIONS", Method::kOptions},   {"GET", Method::kGet},
      {"PROPFIND", Method::kPropfind}, {"PROPPATCH", Method::kProppatch},
      {"MKCOL", Method::kMkcol},       {"PUT", Method::kPut},
      {"DELETE", Method::kDelete},     {"COPY", Method::kCopy},
      {"MOVE", Method::kMove},         {"LOCK", Method::kLock},
      {"UNLOCK", Method::kUnlock},
  };
  for (const auto& [name, method] : kMethods)
    if (name == m) return method;
  return Method::kOther;
}

// relative is a URL path as the operation log shows it, without its leading "/".
std::string_view relative(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

bool changes(Method m) {
  return m != Method::kOther && m != Method::kOptions && m != Method::kGet &&
         m != Method::kPropfind;
}

// tagMatches tells whether a list of entity tags (If-Match, If-None-Match)
// names etag or is "*"; weak tags compare by their opaque part, as
// If-None-Match does.
bool tagMatches(std::string_view list, const std::string& etag) {
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view tag = list.substr(at, end - at);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    at = end + 1;
  }
  return false;
}

// serveFile answers GET and HEAD by the file server, with the file's ETag. The
// file server knows no entity tags, so the conditions on them are settled
// here and taken off the request before it goes on.
void serveFile(httpd::ResponseWriter& w, httpd::Request& r, DavShared& s,
               const httpd::Handler& foo) {
  DavTarget t;
  resolveTarget(*s.root, r.path, t);
  if (t.exists && S_ISREG(t.st.st_mode)) {
    const std::string etag = entityTag(t.st);
    w.Header().Set("ETag", etag);
    if (r.header.Has("If-Match")) {
      if (!tagMatches(r.header.Get("If-Match"), etag)) {
        replyText(w, 412, "Precondition Failed");
        return;
      }
      r.header.Del("If-Match");
    }
    if (r.header.Has("If-None-Match")) {
      if (tagMatches(r.header.Get("If-None-Match"), etag)) {
        w.WriteHeader(304);
        return;
      }
      // A tag that does not match overrides If-Modified-Since (RFC 9110 13.1.3).
      r.header.Del("If-None-Match");
      r.header.Del("If-Modified-Since");
    }
  }
  foo(w, r);
}

// StatusWatch passes everything on and notes the status the answer went out
// with, so that a write that failed is logged in one place.
class StatusWatch final : public httpd::ResponseWriter {
 public:
  explicit StatusWatch(httpd::ResponseWriter& w) : w_(w) {}
  httpd::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (status_ == 0) status_ = code;
    w_.WriteHeader(code);
  }
  httpd::WriteResult Write(std::string_view b) override {
    if (status_ == 0) status_ = 200;
    return w_.Write(b);
  }
  httpd::WriteResult WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    if (status_ == 0) status_ = 200;
    return w_.WriteFile(fd, offset, length);
  }
  bool BodyDropped() const override { return w_.BodyDropped(); }
  void ExpectBody(std::uint64_t n) override { w_.ExpectBody(n); }
  int Status() const { return status_; }

 private:
  httpd::ResponseWriter& w_;
  int status_ = 0;
};

void options(httpd::ResponseWriter& w) {
  w.Header().Set("DAV", "1, 2");
  // The Windows mini-redirector and Office look for this before they write.
  w.Header().Set("MS-Author-Via", "DAV");
  w.Header().Set("Allow", kAllow);
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(200);
}

}  // namespace

httpd::Handler davLayer(httpd::Handler foo, std::shared_ptr<const RootDir> root,
                        std::shared_ptr<const PageCookie> cookie) {
  auto shared = std::make_shared<DavShared>();
  shared->root = std::move(root);
  shared->cookie = std::move(cookie);
  return [foo = std::move(foo), shared](httpd::ResponseWriter& w, httpd::Request& r) {
    const Method m = methodOf(r.method);
    if (!changes(m)) {
      switch (m) {
        case Method::kOptions:
          return options(w);
        case Method::kGet:
          return serveFile(w, r, *shared, foo);
        case Method::kPropfind:
          return davPropfind(w, r, *shared);
        default:
          return foo(w, r);
      }
    }
    // These methods need a preflight that this server never grants, so a
    // browser sends one only for a page of the share itself; the check
    // still refuses one that says it came from elsewhere.
    // As an upload's: only another site's marks refuse it.
    if (deliberateRefusal(r, Operation::kUpload, *shared->cookie) != Refusal::kNone) {
      constexpr std::string_view kForeign =
          "refused: this request was sent by a page of another site; send it from a WebDAV "
          "client";
      logFailed(base::AsciiLowerText(r.method), relative(r.path), kForeign, r.remoteAddr, {},
                r.account);
      replyText(w, 403, kForeign);
      return;
    }
    StatusWatch watch(w);
    switch (m) {
      case Method::kProppatch:
        davProppatch(watch, r, *shared);
        break;
      case Method::kMkcol:
        davMkcol(watch, r, *shared);
        break;
      case Method::kPut:
        davPut(watch, r, *shared);
        break;
      case Method::kDelete:
        davDelete(watch, r, *shared);
        break;
      case Method::kCopy:
        davCopyMove(watch, r, *shared, false);
        break;
      case Method::kMove:
        davCopyMove(watch, r, *shared, true);
        break;
      case Method::kLock:
        davLock(watch, r, *shared);
        break;
      case Method::kUnlock:
        davUnlock(watch, r, *shared);
        break;
      default:
        break;
    }
    if (watch.Status() >= 400) {
      const std::string status =
          std::to_string(watch.Status()) + " " + std::string(httpd::StatusText(watch.Status()));
      logFailed(base::AsciiLowerText(r.method), relative(r.path), status, r.remoteAddr, {},
                r.account);
    }
  };
}

}  // namespace tallowbin
