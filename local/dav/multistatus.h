#pragma once

// The XML bodies WebDAV answers with: a 207 multistatus, the error body of a
// failed precondition, and the lockdiscovery of a LOCK. Every element of
// DAV: is written with the prefix D; property names of other namespaces get
// a declaration on their own element.

#include <string>
#include <string_view>
#include <vector>

#include "dav/request_bodies.h"

namespace dav {

struct PropertyOut {
  PropName name;
  // A live property's content as markup (escaped text or elements such as
  // <D:collection/>), written inside an element of name; or, when
  // whole_element is set, a dead property's stored fragment, written as is.
  std::string markup;
  bool whole_element = false;
};

// The properties of one response that share a status.
struct Propstat {
  int status = 200;
  std::vector<PropertyOut> props;
};

struct ResponseOut {
  std::string path;  // the resource's URL path, decoded; encoded here for the href
  std::vector<Propstat> propstats;
  int status = 0;            // when there are no propstats (a failed member of a COPY or DELETE)
  std::string precondition;  // DAV: element of an error with status, "" for none
};

// WriteMultistatus is the body of a 207 answer.
std::string WriteMultistatus(const std::vector<ResponseOut>& responses);

// The same body in pieces, for an answer written as it is made (a large
// collection's): MultistatusHead, AppendResponse for each, MultistatusTail.
std::string_view MultistatusHead();
void AppendResponse(const ResponseOut& r, std::string& out);
std::string_view MultistatusTail();

// WriteError is <D:error><D:NAME/></D:error>, the body of a 403, 409 or 423
// whose precondition failed: propfind-finite-depth, lock-token-submitted,
// no-conflicting-lock, lock-token-matches-request-uri, cannot-modify-protected-property.
// A lock-token-submitted error names the locked resources' paths in hrefs.
std::string WriteError(std::string_view precondition, const std::vector<std::string>& paths = {});

// EscapeHref percent-encodes a decoded URL path for an href: every byte but
// the unreserved characters and '/'.
std::string EscapeHref(std::string_view path);

// StatusLine is "HTTP/1.1 207 Multi-Status" and the like.
std::string StatusLine(int status);

}  // namespace dav
