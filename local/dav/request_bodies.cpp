/*
 * Turns request bodies into plain values in two steps: ParseRoot parses the XML and checks the
 * root element, then each parser picks the children it knows from the tree. Parsing stops at the
 * first fault, which goes back as a BodyError. The out value is reset at the start but may be
 * partly filled when a fault is found, so it counts only when no error is returned.
 */
#include "dav/request_bodies.h"

namespace dav {
namespace {

BodyError Malformed(std::string text) { return {400, std::move(text)}; }

BodyError ParseRoot(std::string_view body, std::string_view root_name, XmlNode& root) {
  if (XmlResult r = ParseXml(body, root))
    return {r.fault == XmlFault::kTooLarge ? 413 : 400, r.text};
  if (!root.Is(kDavNs, root_name))
    return Malformed("the body is not a DAV:" + std::string(root_name));
  return {};
}

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::vector<PropName> ElementNames(const XmlNode& parent) {
  std::vector<PropName> out;
  for (const XmlNode& c : parent.children) {
    // Text between the names, such as line breaks, is passed over without a check.
    if (!c.is_text) out.push_back(c.name);
  }
  return out;
}

}  // namespace

BodyError ParsePropfind(std::string_view body, PropfindBody& out) {
  out = PropfindBody{};
  // This must come before ParseRoot, which would refuse an empty document. The reset out already
  // asks for all properties.
  if (IsBlank(body)) return {};
  XmlNode root;
  if (BodyError e = ParseRoot(body, "propfind", root)) return e;
  const XmlNode* allprop = root.Child(kDavNs, "allprop");
  const XmlNode* propname = root.Child(kDavNs, "propname");
  const XmlNode* prop = root.Child(kDavNs, "prop");
  // Each comparison adds 0 or 1: allprop beside prop makes 2 and none of them makes 0, and both
  // are refused.
  if ((allprop != nullptr) + (propname != nullptr) + (prop != nullptr) != 1) {
    return Malformed("a propfind needs exactly one of allprop, propname and prop");
  }
  if (allprop != nullptr) {
    out.kind = PropfindBody::Kind::kAllprop;
    if (const XmlNode* inc = root.Child(kDavNs, "include")) out.include = ElementNames(*inc);
  } else if (propname != nullptr) {
    out.kind = PropfindBody::Kind::kPropname;
  } else {
    out.kind = PropfindBody::Kind::kProp;
    out.props = ElementNames(*prop);
  }
  return {};
}

BodyError ParseProppatch(std::string_view body, ProppatchBody& out) {
  out = ProppatchBody{};
  XmlNode root;
  if (BodyError e = ParseRoot(body, "propertyupdate", root)) return e;
  for (const XmlNode& op : root.children) {
    const bool set = op.Is(kDavNs, "set");
    if (!set && !op.Is(kDavNs, "remove")) continue;
    const XmlNode* prop = op.Child(kDavNs, "prop");
    if (prop == nullptr) return Malformed("a set or remove without a prop");
    for (const XmlNode& p : prop->children) {
      // Blank text is only layout between the properties; other text has no property name to go
      // under and is refused.
      if (p.is_text) {
        if (!IsBlank(p.text)) return Malformed("text beside the properties of a prop");
        continue;
      }
      // A remove needs just the name, so its fragment stays empty.
      out.ops.push_back(PropPatchOp{!set, p.name, set ? WriteFragment(p) : std::string()});
    }
  }
  // This also catches set and remove elements whose prop is empty.
  if (out.ops.empty()) return Malformed("a propertyupdate without instructions");
  return {};
}

BodyError ParseLock(std::string_view body, LockBody& out) {
  out = LockBody{};
  XmlNode root;
  if (BodyError e = ParseRoot(body, "lockinfo", root)) return e;
  const XmlNode* scope = root.Child(kDavNs, "lockscope");
  const XmlNode* type = root.Child(kDavNs, "locktype");
  if (scope == nullptr || type == nullptr)
    return Malformed("a lockinfo needs a lockscope and a locktype");
  // With both elements present, exclusive wins, as it is tested first.
  if (scope->Child(kDavNs, "exclusive") != nullptr) {
    out.scope = LockScope::kExclusive;
  } else if (scope->Child(kDavNs, "shared") != nullptr) {
    out.scope = LockScope::kShared;
  } else {
    return Malformed("a lockscope neither exclusive nor shared");
  }
  if (type->Child(kDavNs, "write") == nullptr) return Malformed("only write locks exist");
  if (const XmlNode* owner = root.Child(kDavNs, "owner")) out.owner = WriteFragment(*owner);
  return {};
}

}  // namespace dav
