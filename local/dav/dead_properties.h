#pragma once

// Dead properties (those a client sets with PROPPATCH) kept in the file's own
// extended attributes, so they go wherever the file goes. Each property is one
// attribute in the user namespace; its value is the property element as a
// self-contained XML fragment, exactly as PROPPATCH received it.
//
// The attribute's name (at most 255 bytes, the Linux limit):
//   user.dav.u.LOCAL NAMESPACE   when that fits; a local name holds no
//                                blank, so the first blank splits it;
//   user.dav.h.LOCAL HASH        otherwise, HASH being 16 hex digits of the
//                                namespace's FNV-1a; the namespace is then
//                                read back from the fragment, and a store
//                                whose hash names another namespace's
//                                property is refused rather than overwrite it.
//
// All calls work on an open descriptor (not O_PATH: the kernel refuses
// attributes through one), which the caller opened beneath the root. A file
// system without user attributes answers ENOTSUP (Error::Errno), which the
// caller turns into 507 or 403 for those properties alone; ENOSPC and E2BIG
// mean the file's attribute space is full.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dav/request_bodies.h"

namespace dav {

struct DeadProperty {
  PropName name;
  std::string fragment;
};

base::Error StoreDeadProperty(int fd, const DeadProperty& prop);
// RemoveDeadProperty removes the property; one that is not there is no error
// (RFC 4918 9.2: removing a missing property succeeds).
base::Error RemoveDeadProperty(int fd, const PropName& name);
// LoadDeadProperty sets found and the property's fragment.
base::Error LoadDeadProperty(int fd, const PropName& name, DeadProperty& out, bool& found);
base::Error ListDeadProperties(int fd, std::vector<DeadProperty>& out);
// CopyDeadProperties gives to every dead property of from (for COPY; a
// property to already had of the same name is replaced).
base::Error CopyDeadProperties(int from, int to);

// IsUnsupported says whether err means the file system keeps no user attributes.
bool IsUnsupported(const base::Error& err);

// DeadPropertyAttrName is the attribute name of a property, "" when even its
// local name is too long for one.
std::string DeadPropertyAttrName(const PropName& name);

}  // namespace dav
