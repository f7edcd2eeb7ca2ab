/*
 * Drives ParseXml and WriteFragment with literal documents and checks the tree, the fault or the
 * fragment that comes back. The parser tests cover expanded names, conversion to UTF-8, refusals,
 * and the exact limits on node count and depth. The last test chains both functions: parse, write
 * the first child, parse that text, write again. An XmlResult converts to true on a fault, so
 * ASSERT_FALSE around ParseXml means the parse must succeed.
 */
#include "dav/xml_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace dav {
namespace {

TEST(ParseXml, NamesCarryTheirNamespaces) {
  XmlNode root;
  ASSERT_FALSE(ParseXml(
      R"(<?xml version="1.0"?><D:a xmlns:D="DAV:" xmlns="urn:x"><b z="1">t&amp;u</b><D:c/></D:a>)",
      root));
  EXPECT_TRUE(root.Is("DAV:", "a"));
  ASSERT_EQ(root.children.size(), 2u);
  const XmlNode& b = root.children[0];
  // The unprefixed element takes the default namespace urn:x, unlike its unprefixed attribute
  // below.
  EXPECT_TRUE(b.Is("urn:x", "b"));
  EXPECT_EQ(b.Text(), "t&u");
  ASSERT_EQ(b.attrs.size(), 1u);
  EXPECT_EQ(b.attrs[0].name, (XmlName{"", "z"}));  // unprefixed attributes are in no namespace
  EXPECT_NE(root.Child("DAV:", "c"), nullptr);
}

TEST(ParseXml, TextComesOutInUtf8) {
  XmlNode root;
  // The byte 0xE9 is U+00E9 in ISO-8859-1 and becomes the two bytes C3 A9. Without the declaration
  // the input is read as UTF-8, where 0xE9 must be followed by continuation bytes, and "<" is not
  // one.
  ASSERT_FALSE(ParseXml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><p>caf\xe9</p>", root));
  EXPECT_EQ(root.Text(), "caf\xc3\xa9");
  EXPECT_TRUE(ParseXml("<p>caf\xe9</p>", root)) << "not UTF-8 without a declaration";
}

// Hostile documents: each must be refused as malformed, quickly and without
// reading a file.
TEST(ParseXml, RefusesHostileDocuments) {
  // Each entity holds ten references to the one before, so l9 would expand to 10^9 copies of
  // "lol", about 3 GB. OnDoctype stops the parser before any of it is expanded.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><D:propfind xmlns:D=\"DAV:\"><D:prop><x>&l9;</x></D:prop></D:propfind>";
  // The root counts too, so kMaxXmlNodes children make 20001 nodes, one over the bound. At four
  // bytes each they stay far below kMaxBodyBytes, so it is the node count that refuses them and
  // the fault is kMalformed.
  std::string many = "<r>";
  for (std::size_t i = 0; i < kMaxXmlNodes; ++i) many += "<a/>";
  many += "</r>";
  // Attributes share the counter with elements: one element and 20000 attributes are again one too
  // many. The names differ because a repeated attribute would already be malformed.
  std::string attrs = "<r";
  for (std::size_t i = 0; i < kMaxXmlNodes; ++i) attrs += " a" + std::to_string(i) + "=''";
  attrs += "/>";
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  struct Case {
    const char* what;
    std::string body;
    XmlFault fault;
  } cases[] = {
      {"billion laughs", laughs, XmlFault::kMalformed},
      {"external entity",
       R"(<?xml version="1.0"?><!DOCTYPE p [<!ENTITY x SYSTEM "file:///etc/passwd">]><p>&x;</p>)",
       XmlFault::kMalformed},
      {"external DTD", R"(<!DOCTYPE p SYSTEM "http://127.0.0.1:1/x.dtd"><p/>)",
       XmlFault::kMalformed},
      {"parameter entity", R"(<!DOCTYPE p [<!ENTITY % e SYSTEM "file:///etc/passwd"> %e;]><p/>)",
       XmlFault::kMalformed},
      {"undeclared entity", "<p>&x;</p>", XmlFault::kMalformed},
      {"deep nesting", deep, XmlFault::kMalformed},
      {"too many elements", many, XmlFault::kMalformed},
      {"too many attributes", attrs, XmlFault::kMalformed},
      {"huge attribute", "<p a=\"" + std::string(kMaxBodyBytes, 'x') + "\"/>", XmlFault::kTooLarge},
      {"not well-formed", "<p><q></p>", XmlFault::kMalformed},
      {"unbound prefix", "<x:p/>", XmlFault::kMalformed},
      {"empty prefix binding", R"(<p xmlns:f=""/>)", XmlFault::kMalformed},
      {"no element", "  ", XmlFault::kMalformed},
      {"text after the root", "<p/>junk", XmlFault::kMalformed},
  };
  for (const Case& c : cases) {
    XmlNode root;
    const XmlResult r = ParseXml(c.body, root);
    EXPECT_EQ(r.fault, c.fault) << c.what << ": " << r.text;
    // ParseXml resets root on a fault, so elements read before the refusal must not remain.
    EXPECT_TRUE(root.children.empty()) << c.what;
  }
}

TEST(ParseXml, ElementsUpToTheBoundAreRead) {
  std::string body = "<r>";
  // Counting starts at 1 to leave room for the root: 19999 children and the root make exactly
  // 20000 nodes.
  for (std::size_t i = 1; i < kMaxXmlNodes; ++i) body += "<a/>";
  body += "</r>";
  XmlNode root;
  ASSERT_FALSE(ParseXml(body, root));
  EXPECT_EQ(root.children.size(), kMaxXmlNodes - 1);
}

TEST(ParseXml, NestingUpToTheBoundIsRead) {
  std::string body;
  // At the 64th start tag 63 elements are open, which still passes; a 65th would be refused.
  for (int i = 0; i < kMaxXmlDepth; ++i) body += "<a>";
  for (int i = 0; i < kMaxXmlDepth; ++i) body += "</a>";
  XmlNode root;
  EXPECT_FALSE(ParseXml(body, root)) << "depth " << kMaxXmlDepth;
}

// A fragment re-parsed alone must give the same names, attributes and text:
// that is what lets a dead property round-trip.
TEST(WriteFragment, IsSelfContainedAndReadsTheSame) {
  // A prefix is kept where it is free. Where "a" already stands for urn:1, urn:2 gets ns0. An
  // element without a namespace rules out a default namespace for the whole fragment, so p becomes
  // ns0:p and q stays bare.
  struct Case {
    const char* what;
    const char* doc;  // the fragment is the first child of the root
    const char* want;
  } cases[] = {
      {"inherited prefix", R"(<r xmlns:Z="http://ex.com/ns"><Z:p>v</Z:p></r>)",
       R"(<Z:p xmlns:Z="http://ex.com/ns">v</Z:p>)"},
      {"inherited default namespace", R"(<r xmlns="urn:a"><p><q x="&lt;&amp;&quot;"/></p></r>)",
       R"(<p xmlns="urn:a"><q x="&lt;&amp;&quot;"/></p>)"},
      {"no namespace inside a namespaced one", R"(<r xmlns:a="urn:a"><a:p><q/></a:p></r>)",
       R"(<a:p xmlns:a="urn:a"><q/></a:p>)"},
      {"default namespace beside no namespace", R"(<r><p xmlns="urn:a"><q xmlns=""/></p></r>)",
       R"(<ns0:p xmlns:ns0="urn:a"><q/></ns0:p>)"},
      {"one prefix for two namespaces",
       R"(<r xmlns:a="urn:1"><a:p><a:q xmlns:a="urn:2"/></a:p></r>)",
       R"(<a:p xmlns:a="urn:1" xmlns:ns0="urn:2"><ns0:q/></a:p>)"},
      {"blanks in an attribute", "<r><p a=\"x&#10;y&#9;z&#13;\"/></r>",
       "<p a=\"x&#10;y&#9;z&#13;\"/>"},
      {"xml:lang", R"(<r><p xml:lang="en"/></r>)", R"(<p xml:lang="en"/>)"},
      {"namespaced attribute", R"(<r xmlns:x="urn:x"><p x:at="1">&#x1F600; &lt;b&gt;</p></r>)",
       "<p xmlns:x=\"urn:x\" x:at=\"1\">\xF0\x9F\x98\x80 &lt;b&gt;</p>"},
  };
  for (const Case& c : cases) {
    XmlNode root;
    ASSERT_FALSE(ParseXml(c.doc, root)) << c.what;
    const std::string frag = WriteFragment(root.children.at(0));
    EXPECT_EQ(frag, c.want) << c.what;
    XmlNode again;
    ASSERT_FALSE(ParseXml(frag, again)) << c.what << ": " << frag;
    // Writing the parsed fragment again must change nothing, generated prefixes such as ns0
    // included.
    EXPECT_EQ(WriteFragment(again), frag) << c.what;
    // Names compare by URI and local part, so a changed prefix does not matter here.
    EXPECT_EQ(again.name, root.children[0].name) << c.what;
  }
}

}  // namespace
}  // namespace dav
