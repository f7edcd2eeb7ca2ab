#include "dav/xml_tree.h"

#include <expat.h>

#include <map>
#include <set>

namespace dav {
namespace {

// Expat joins URI, local name and prefix with this byte; 0xff never occurs in
// the UTF-8 it hands out, so it cannot be confused with a byte of a name.
constexpr char kSep = '\xff';
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

struct Split {
  XmlName name;
  std::string prefix;
};

Split SplitName(const XML_Char* raw) {
  std::string_view s(raw);
  Split out;
  const std::size_t a = s.find(kSep);
  if (a == std::string_view::npos) {
    out.name.local = std::string(s);
    return out;
  }
  out.name.ns = std::string(s.substr(0, a));
  s.remove_prefix(a + 1);
  const std::size_t b = s.find(kSep);
  out.name.local = std::string(s.substr(0, b));
  if (b != std::string_view::npos) out.prefix = std::string(s.substr(b + 1));
  return out;
}

struct Builder {
  XML_Parser parser = nullptr;
  XmlNode* root = nullptr;
  bool have_root = false;
  std::vector<XmlNode*> open;
  std::size_t nodes = 0;
  std::string refusal;
};

void Refuse(Builder& b, std::string why) {
  if (b.refusal.empty()) b.refusal = std::move(why);
  XML_StopParser(b.parser, XML_FALSE);
}

void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& b = *static_cast<Builder*>(data);
  if (!b.refusal.empty()) return;
  if (static_cast<int>(b.open.size()) >= kMaxXmlDepth) return Refuse(b, "XML nested too deeply");
  if (++b.nodes > kMaxXmlNodes) return Refuse(b, "XML with too many elements");
  XmlNode* node;
  if (b.open.empty()) {
    node = b.root;
    b.have_root = true;
  } else {
    node = &b.open.back()->children.emplace_back();
  }
  Split s = SplitName(name);
  node->name = std::move(s.name);
  node->prefix = std::move(s.prefix);
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    if (++b.nodes > kMaxXmlNodes) return Refuse(b, "XML with too many elements");
    Split a = SplitName(attrs[i]);
    node->attrs.push_back(XmlAttr{std::move(a.name), std::move(a.prefix), attrs[i + 1]});
  }
  b.open.push_back(node);
}

// Expat may still report the end of an empty element after a refusal stopped
// it in that element's start; the tree is discarded then anyway.
void OnEnd(void* data, const XML_Char*) {
  auto& b = *static_cast<Builder*>(data);
  if (b.refusal.empty()) b.open.pop_back();
}

void OnText(void* data, const XML_Char* s, int len) {
  auto& b = *static_cast<Builder*>(data);
  if (!b.refusal.empty() || b.open.empty()) return;
  auto& kids = b.open.back()->children;
  if (kids.empty() || !kids.back().is_text) {
    if (++b.nodes > kMaxXmlNodes) return Refuse(b, "XML with too many elements");
    kids.emplace_back().is_text = true;
  }
  kids.back().text.append(s, static_cast<std::size_t>(len));
}

// A document type declaration is the only way to define entities (billion
// laughs) or name external ones (file:///etc/passwd); request bodies never
// need one.
void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  Refuse(*static_cast<Builder*>(data), "XML document type declarations are refused");
}

void OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                  const XML_Char*, const XML_Char*, const XML_Char*) {
  Refuse(*static_cast<Builder*>(data), "XML entity declarations are refused");
}

}  // namespace

const XmlNode* XmlNode::Child(std::string_view ns, std::string_view local) const {
  for (const XmlNode& c : children) {
    if (c.Is(ns, local)) return &c;
  }
  return nullptr;
}

std::string XmlNode::Text() const {
  std::string out;
  for (const XmlNode& c : children) {
    if (c.is_text) out += c.text;
  }
  return out;
}

XmlResult ParseXml(std::string_view body, XmlNode& root) {
  root = XmlNode{};
  if (body.size() > kMaxBodyBytes) return {XmlFault::kTooLarge, "XML body larger than 1 MiB"};
  // The document's own encoding; names and text come out in UTF-8.
  XML_Parser p = XML_ParserCreateNS(nullptr, kSep);
  if (p == nullptr) return {XmlFault::kMalformed, "XML parser unavailable"};
  XML_SetReturnNSTriplet(p, XML_TRUE);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  Builder b;
  b.parser = p;
  b.root = &root;
  XML_SetUserData(p, &b);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetEntityDeclHandler(p, OnEntityDecl);
  const XML_Status st = XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE);
  XmlResult out;
  if (!b.refusal.empty()) {
    out = {XmlFault::kMalformed, b.refusal};
  } else if (st != XML_STATUS_OK) {
    out = {XmlFault::kMalformed, std::string("malformed XML: ") +
                                     XML_ErrorString(XML_GetErrorCode(p)) + " at line " +
                                     std::to_string(XML_GetCurrentLineNumber(p))};
  } else if (!b.have_root) {
    out = {XmlFault::kMalformed, "XML body without an element"};
  }
  XML_ParserFree(p);
  if (out) root = XmlNode{};
  return out;
}

std::string EscapeXmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\r':
        out += "&#13;";
        break;  // kept, or a parser would make it a line feed
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// EscapeAttr also keeps tabs and line feeds, which a parser would turn into
// blanks in an attribute value.
std::string EscapeAttr(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\n') {
      out += "&#10;";
    } else if (c == '\t') {
      out += "&#9;";
    } else {
      out += EscapeXmlText(std::string_view(&c, 1));
    }
  }
  return out;
}

// Prefixes chosen for one fragment: the document's own where they are free,
// so that values naming prefixes (xsi:type="x:y") still read right.
class Prefixes {
 public:
  explicit Prefixes(const XmlNode& top) {
    has_no_ns_element_ = UsesNoNamespace(top);
    Collect(top);
  }
  const std::string& For(const std::string& ns) const { return by_ns_.at(ns); }
  std::string Declarations() const {
    std::string out;
    for (const auto& [ns, prefix] : by_ns_) {
      if (ns.empty() || ns == kXmlNs) continue;
      out += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
      out += EscapeAttr(ns) + "\"";
    }
    return out;
  }

 private:
  static bool UsesNoNamespace(const XmlNode& n) {
    if (n.is_text) return false;
    if (n.name.ns.empty()) return true;
    for (const XmlNode& c : n.children) {
      if (UsesNoNamespace(c)) return true;
    }
    return false;
  }
  void Add(const std::string& ns, const std::string& wanted, bool element) {
    if (ns.empty()) {
      by_ns_.emplace("", "");
      return;
    }
    if (by_ns_.count(ns)) return;
    if (ns == kXmlNs) {  // bound to xml by definition, and may not be declared
      by_ns_.emplace(ns, "xml");
      return;
    }
    std::string p = wanted;
    // The default namespace only for elements, and only when no element of
    // the fragment is in no namespace (it would be pulled into it).
    if (p.empty() && (!element || has_no_ns_element_ || used_.count(""))) p = "ns";
    if (p == "xml" || p == "xmlns") p = "ns";
    if (used_.count(p) || (p == "ns" && wanted != "ns")) {
      for (int i = 0;; ++i) {
        std::string cand = "ns" + std::to_string(i);
        if (!used_.count(cand)) {
          p = cand;
          break;
        }
      }
    }
    used_.insert(p);
    by_ns_.emplace(ns, p);
  }
  void Collect(const XmlNode& n) {
    if (n.is_text) return;
    Add(n.name.ns, n.prefix, true);
    for (const XmlAttr& a : n.attrs) {
      if (!a.name.ns.empty()) Add(a.name.ns, a.prefix.empty() ? "ns" : a.prefix, false);
    }
    for (const XmlNode& c : n.children) Collect(c);
  }

  bool has_no_ns_element_ = false;
  std::map<std::string, std::string> by_ns_;
  std::set<std::string> used_;
};

std::string Qualified(const std::string& prefix, const std::string& local) {
  return prefix.empty() ? local : prefix + ":" + local;
}

void Write(const XmlNode& n, const Prefixes& px, bool top, std::string& out) {
  if (n.is_text) {
    out += EscapeXmlText(n.text);
    return;
  }
  const std::string qname = Qualified(n.name.ns.empty() ? "" : px.For(n.name.ns), n.name.local);
  out += "<" + qname;
  if (top) out += px.Declarations();
  for (const XmlAttr& a : n.attrs) {
    out += " " + Qualified(a.name.ns.empty() ? "" : px.For(a.name.ns), a.name.local) + "=\"" +
           EscapeAttr(a.value) + "\"";
  }
  if (n.children.empty()) {
    out += "/>";
    return;
  }
  out += ">";
  for (const XmlNode& c : n.children) Write(c, px, false, out);
  out += "</" + qname + ">";
}

}  // namespace

std::string WriteFragment(const XmlNode& node) {
  std::string out;
  Write(node, Prefixes(node), true, out);
  return out;
}

}  // namespace dav
