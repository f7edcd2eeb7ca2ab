#pragma once

// A request body parsed into a small tree of namespaced elements, with expat
// configured so that hostile XML is refused before it costs anything: any
// document type declaration is refused (no entities can be defined, so there
// is nothing to expand and no external entity to load), the depth of nesting
// and the size of the body are bounded.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dav {

// XmlName is an expanded name: the namespace URI ("" for none) and the local name.
struct XmlName {
  std::string ns;
  std::string local;
  bool operator==(const XmlName&) const = default;
};

struct XmlAttr {
  XmlName name;
  std::string prefix;  // as the document wrote it, kept so a fragment reads the same
  std::string value;
};

// XmlNode is an element, or a run of text among an element's children.
struct XmlNode {
  bool is_text = false;
  std::string text;  // text nodes only
  XmlName name;
  std::string prefix;
  std::vector<XmlAttr> attrs;
  std::vector<XmlNode> children;

  // Child is the first element child of that name, or nullptr.
  const XmlNode* Child(std::string_view ns, std::string_view local) const;
  // Is says whether this is an element of that name.
  bool Is(std::string_view ns, std::string_view local) const {
    return !is_text && name.ns == ns && name.local == local;
  }
  // Text is the concatenated text of the direct text children.
  std::string Text() const;
};

inline constexpr std::string_view kDavNs = "DAV:";
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
inline constexpr int kMaxXmlDepth = 64;
// A node (an element, an attribute or a run of text) costs at most 200 bytes besides its text: the
// bound keeps a body's tree under 8 MiB (measured: 7 at worst) however small its elements (a
// PROPFIND of many properties has a few hundred).
inline constexpr std::size_t kMaxXmlNodes = 20000;

enum class XmlFault { kNone, kTooLarge, kMalformed };

struct XmlResult {
  XmlFault fault = XmlFault::kNone;
  std::string text;  // why, when fault is set
  explicit operator bool() const { return fault != XmlFault::kNone; }
};

// ParseXml parses body into root (the document element); it refuses a body
// over kMaxBodyBytes, a document type declaration, nesting deeper than
// kMaxXmlDepth, more than kMaxXmlNodes elements, attributes and runs of text, and
// anything not well-formed with namespaces.
XmlResult ParseXml(std::string_view body, XmlNode& root);

// WriteFragment is node as a self-contained XML fragment: every namespace it
// and its descendants use is declared on the node itself, so it can be stored
// on its own and embedded in any document unchanged.
std::string WriteFragment(const XmlNode& node);

// EscapeXmlText escapes &, < and > (and quotes, so it serves attributes too).
std::string EscapeXmlText(std::string_view text);

}  // namespace dav
