/*
 * Feeds literal XML to the three parsers and checks the values they fill in or the status they
 * refuse with. The bodies use prefixes in some places and a default namespace in others, as both
 * must lead to the same names. ASSERT_FALSE on a parser means it found no fault, because a
 * BodyError is true only with a status set.
 */
#include "dav/request_bodies.h"

#include <gtest/gtest.h>

namespace dav {
namespace {

TEST(ParsePropfind, Kinds) {
  // One value serves all the calls, so each parse must clear what the one before it left.
  PropfindBody b;
  ASSERT_FALSE(ParsePropfind("", b));
  EXPECT_EQ(b.kind, PropfindBody::Kind::kAllprop);
  ASSERT_FALSE(ParsePropfind(R"(<propfind xmlns="DAV:"><propname/></propfind>)", b));
  EXPECT_EQ(b.kind, PropfindBody::Kind::kPropname);
  ASSERT_FALSE(ParsePropfind(
      R"(<D:propfind xmlns:D="DAV:"><D:allprop/><D:include><D:supported-live-property-set/></D:include></D:propfind>)",
      b));
  EXPECT_EQ(b.kind, PropfindBody::Kind::kAllprop);
  EXPECT_EQ(b.include, (std::vector<PropName>{{"DAV:", "supported-live-property-set"}}));
  // The line breaks and the space among the properties must not turn into names, and the unknown
  // element beside prop must be ignored. The xmlns="" leaves "plain" in no namespace.
  ASSERT_FALSE(ParsePropfind(R"(<?xml version="1.0" encoding="utf-8"?>
    <D:propfind xmlns:D="DAV:" xmlns:Z="http://ex.com/z"><D:prop>
      <D:getetag/> <Z:color/><plain xmlns=""/></D:prop><D:unknown-extension/></D:propfind>)",
                             b));
  EXPECT_EQ(b.kind, PropfindBody::Kind::kProp);
  EXPECT_EQ(b.props, (std::vector<PropName>{
                         {"DAV:", "getetag"}, {"http://ex.com/z", "color"}, {"", "plain"}}));
}

TEST(ParsePropfind, Refusals) {
  // The body that is too large is a valid propfind followed by kMaxBodyBytes spaces, so its size
  // alone is at fault and the status is 413 instead of 400. The prefix f bound to an empty name is
  // something XML namespaces do not allow.
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"not XML", "propfind", 400},
      {"wrong root", R"(<D:propertyupdate xmlns:D="DAV:"/>)", 400},
      {"root outside DAV:", R"(<propfind><allprop/></propfind>)", 400},
      {"neither", R"(<D:propfind xmlns:D="DAV:"/>)", 400},
      {"two kinds", R"(<D:propfind xmlns:D="DAV:"><D:allprop/><D:prop/></D:propfind>)", 400},
      {"invalid namespace declaration",
       R"(<D:propfind xmlns:D="DAV:" xmlns:f=""><D:allprop/></D:propfind>)", 400},
      {"too large",
       "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>" + std::string(kMaxBodyBytes, ' '),
       413},
  };
  for (const Case& c : cases) {
    PropfindBody b;
    EXPECT_EQ(ParsePropfind(c.body, b).status, c.status) << c.what;
  }
}

TEST(ParseProppatch, OrderedInstructionsWithSelfContainedValues) {
  ProppatchBody b;
  ASSERT_FALSE(ParseProppatch(R"(<?xml version="1.0"?>
<D:propertyupdate xmlns:D="DAV:" xmlns:Z="http://ex.com/z">
  <D:set><D:prop><Z:author>Ann <Z:b>&amp; Bo</Z:b></Z:author><Z:empty/></D:prop></D:set>
  <D:remove><D:prop><Z:old/></D:prop></D:remove>
  <D:set><D:prop><Z:author>again</Z:author></D:prop></D:set>
</D:propertyupdate>)",
                              b));
  // Three instructions give four operations, because the first set holds two properties.
  ASSERT_EQ(b.ops.size(), 4u);
  EXPECT_FALSE(b.ops[0].remove);
  EXPECT_EQ(b.ops[0].name, (PropName{"http://ex.com/z", "author"}));
  // The declaration of Z stood on the root of the body; the fragment carries it itself, or it
  // could not be parsed alone. The inner Z:b does not repeat it, and the ampersand stays escaped.
  EXPECT_EQ(b.ops[0].fragment,
            R"(<Z:author xmlns:Z="http://ex.com/z">Ann <Z:b>&amp; Bo</Z:b></Z:author>)");
  // Setting an empty value still gives a fragment, unlike the remove below.
  EXPECT_EQ(b.ops[1].fragment, R"(<Z:empty xmlns:Z="http://ex.com/z"/>)");
  EXPECT_TRUE(b.ops[2].remove);
  EXPECT_EQ(b.ops[2].name, (PropName{"http://ex.com/z", "old"}));
  EXPECT_EQ(b.ops[2].fragment, "");
  // The same property set twice stays as two operations in order; they are not merged.
  EXPECT_EQ(b.ops[3].fragment, R"(<Z:author xmlns:Z="http://ex.com/z">again</Z:author>)");

  // The stored fragment alone parses back to the same property.
  XmlNode again;
  ASSERT_FALSE(ParseXml(b.ops[0].fragment, again));
  EXPECT_EQ(again.name, b.ops[0].name);
  // Parsing and writing again gives the same text, so a fragment does not grow or drift on
  // repeated round trips.
  EXPECT_EQ(WriteFragment(again), b.ops[0].fragment);
}

TEST(ParseProppatch, Refusals) {
  // An empty body is refused here, though PROPFIND accepts one. The others lack instructions, lack
  // a prop, hold loose text, or have the wrong root.
  const char* cases[] = {
      "",
      R"(<D:propertyupdate xmlns:D="DAV:"/>)",
      R"(<D:propertyupdate xmlns:D="DAV:"><D:set/></D:propertyupdate>)",
      R"(<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>loose text</D:prop></D:set></D:propertyupdate>)",
      R"(<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)",
  };
  for (const char* c : cases) {
    ProppatchBody b;
    EXPECT_EQ(ParseProppatch(c, b).status, 400) << c;
  }
}

TEST(ParseLock, ScopesAndOwner) {
  LockBody b;
  ASSERT_FALSE(ParseLock(
      R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:shared/></D:lockscope>
    <D:locktype><D:write/></D:locktype><D:owner><D:href>http://ex.com/~ann</D:href></D:owner></D:lockinfo>)",
      b));
  EXPECT_EQ(b.scope, LockScope::kShared);
  // The owner's prefix was declared on lockinfo and now stands on the owner itself.
  EXPECT_EQ(b.owner, R"(<D:owner xmlns:D="DAV:"><D:href>http://ex.com/~ann</D:href></D:owner>)");
  ASSERT_FALSE(ParseLock(
      R"(<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>)",
      b));
  EXPECT_EQ(b.scope, LockScope::kExclusive);
  // The earlier call filled the owner, so the empty string here shows that it was reset.
  EXPECT_EQ(b.owner, "");

  // In order: no scope, no type, an unknown scope, a type other than write, and XML that breaks
  // off.
  const char* refused[] = {
      R"(<D:lockinfo xmlns:D="DAV:"><D:locktype><D:write/></D:locktype></D:lockinfo>)",
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>)",
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:other/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>)",
      R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:shared/></D:lockscope><D:locktype><D:read/></D:locktype></D:lockinfo>)",
      "<D:lockinfo",
  };
  for (const char* c : refused) EXPECT_EQ(ParseLock(c, b).status, 400) << c;
}

}  // namespace
}  // namespace dav
