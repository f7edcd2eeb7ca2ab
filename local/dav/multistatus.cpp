/*
 * Builds WebDAV XML answers by appending text to one string, with no tree in between. A
 * multistatus body is a head, one response per resource and a tail; the head binds the prefix D,
 * which all later pieces rely on, so they are valid only between head and tail. Paths are
 * percent-encoded on the way in, while property markup is copied as given and must already be
 * well-formed.
 */
#include "dav/multistatus.h"

#include "httpd/http/status.h"

namespace dav {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// OpenTag is the start of an element for name: D:local, or local with a
// declaration of its own namespace (none for no namespace).
std::string Qualified(const PropName& name, bool declare) {
  if (name.ns == kDavNs) return "D:" + name.local;
  if (name.ns.empty()) return name.local + (declare ? " xmlns=\"\"" : "");
  // X is bound on the property's own element, so siblings can reuse it for different namespaces:
  // local "a" in "urn:x" opens as X:a with xmlns:X="urn:x" and closes, with declare false, as
  // plain X:a.
  return "X:" + name.local + (declare ? " xmlns:X=\"" + EscapeXmlText(name.ns) + "\"" : "");
}

void WriteProperty(const PropertyOut& p, std::string& out) {
  // A stored fragment brings its own tags and declarations, so p.name is not consulted here.
  if (p.whole_element) {
    out += p.markup;
    return;
  }
  if (p.markup.empty()) {
    out += "<" + Qualified(p.name, true) + "/>";
    return;
  }
  out += "<" + Qualified(p.name, true) + ">" + p.markup + "</" + Qualified(p.name, false) + ">";
}

}  // namespace

std::string StatusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(httpd::StatusText(status));
}

std::string EscapeHref(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that a byte from 0x80 up gives a table index of 8 to 15 rather than a negative
  // one: 0xC3 becomes %C3.
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

std::string_view MultistatusHead() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
}

std::string_view MultistatusTail() { return "</D:multistatus>\n"; }

void AppendResponse(const ResponseOut& r, std::string& out) {
  out += "<D:response><D:href>" + EscapeHref(r.path) + "</D:href>";
  // A status of its own appears only without propstats, since each propstat carries one.
  if (r.propstats.empty()) out += "<D:status>" + StatusLine(r.status) + "</D:status>";
  for (const Propstat& ps : r.propstats) {
    out += "<D:propstat><D:prop>";
    for (const PropertyOut& p : ps.props) WriteProperty(p, out);
    out += "</D:prop><D:status>" + StatusLine(ps.status) + "</D:status></D:propstat>";
  }
  if (!r.precondition.empty()) out += "<D:error><D:" + r.precondition + "/></D:error>";
  out += "</D:response>";
}

std::string WriteMultistatus(const std::vector<ResponseOut>& responses) {
  std::string out(MultistatusHead());
  for (const ResponseOut& r : responses) AppendResponse(r, out);
  out += MultistatusTail();
  return out;
}

std::string WriteError(std::string_view precondition, const std::vector<std::string>& paths) {
  std::string out(kHead);
  // The precondition becomes an element name unescaped, so it must be a valid XML local name.
  out += "<D:error xmlns:D=\"DAV:\"><D:" + std::string(precondition);
  if (paths.empty()) {
    out += "/>";
  } else {
    out += ">";
    for (const std::string& p : paths) out += "<D:href>" + EscapeHref(p) + "</D:href>";
    out += "</D:" + std::string(precondition) + ">";
  }
  out += "</D:error>\n";
  return out;
}

}  // namespace dav
