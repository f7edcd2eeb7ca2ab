/*
 * Answers a request with a redirect. A target with a scheme is kept as it is, while any other is
 * first resolved against the request path and cleaned; both are then escaped for the header.
 * Header fields must be set before WriteHeader, and the body follows it.
 */
#include "httpd/http/redirect.h"
#include "httpd/http/html_escape.h"

#include <string>

#include "base/clean_path.h"
#include "httpd/http/status.h"
#include "httpd/http/url_escape.h"

namespace httpd {
namespace {

// HasScheme tells whether url starts with "scheme:" (RFC 3986: a letter, then
// letters, digits, "+", "-" or "."), which makes it absolute.
bool HasScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return i > 0 && c == ':';
  }
  return false;
}

std::string AbsolutePath(const Request& r, std::string_view url) {
  std::string target;
  if (url.empty() || url[0] != '/') {
    std::string_view old = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
    // For "/a/b" this keeps "/a/", so "c" becomes "/a/c". Without any slash rfind gives npos, and
    // npos + 1 wraps to 0, leaving the target empty.
    target.assign(old.substr(0, old.rfind('/') + 1));
  }
  target.append(url);

  // The query is split off before cleaning so that "/../" inside it stays untouched.
  std::string query;
  if (std::size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q);
    target.resize(q);
  }
  bool trailing = !target.empty() && target.back() == '/';
  std::string out = base::CleanPath(target);
  if (out == ".") out = "/";
  if (out[0] != '/') out.insert(out.begin(), '/');
  if (trailing && out.back() != '/') out.push_back('/');
  return out + query;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string location = EscapeHeaderUrl(HasScheme(url) ? std::string(url) : AbsolutePath(r, url));

  HeaderMap& h = w.Header();
  // Read before the type is set below, as the body decision after WriteHeader depends on the
  // original state.
  const bool hadType = h.Has("Content-Type");
  h.Set("Location", location);
  if (!hadType && r.method == "GET") {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);

  if (!hadType && r.method == "GET") {
    std::string body = "<a href=\"" + EscapeHtml(location) + "\">";
    body += StatusText(code);
    body += "</a>.\n";
    w.Write(body);
  }
}

}  // namespace httpd
