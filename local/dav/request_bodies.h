#pragma once

// The XML bodies of PROPFIND, PROPPATCH and LOCK as plain values. Elements a
// body may carry but these methods do not know are ignored, as RFC 4918
// requires of extensions; the parsers refuse only what they cannot read.

#include <string>
#include <string_view>
#include <vector>

#include "dav/xml_tree.h"

namespace dav {

using PropName = XmlName;

// BodyError is a body that could not be used: status 413 for one larger than
// kMaxBodyBytes, 400 for one that is not well-formed or not the element the
// method needs (RFC 4918 answers an unparseable body with 400); 0 for none.
struct BodyError {
  int status = 0;
  std::string text;
  explicit operator bool() const { return status != 0; }
};

struct PropfindBody {
  enum class Kind { kAllprop, kPropname, kProp };
  Kind kind = Kind::kAllprop;
  std::vector<PropName> props;    // kProp: the properties asked for
  std::vector<PropName> include;  // kAllprop: further properties asked for
};

// ParsePropfind reads a PROPFIND body; an empty one asks for all properties.
BodyError ParsePropfind(std::string_view body, PropfindBody& out);

struct PropPatchOp {
  bool remove = false;
  PropName name;
  // For a set: the property element as a self-contained fragment (its own
  // namespace declarations included), stored as is and written back as is.
  std::string fragment;
};

// The instructions in document order: RFC 4918 has them applied in that order.
struct ProppatchBody {
  std::vector<PropPatchOp> ops;
};

BodyError ParseProppatch(std::string_view body, ProppatchBody& out);

enum class LockScope { kExclusive, kShared };

struct LockBody {
  LockScope scope = LockScope::kExclusive;
  std::string owner;  // the owner element as a fragment, "" when none was given
};

// ParseLock reads the lockinfo of a LOCK that creates a lock; a LOCK with an
// empty body refreshes one, which the caller tells by the body's emptiness.
// Only write locks exist.
BodyError ParseLock(std::string_view body, LockBody& out);

}  // namespace dav
