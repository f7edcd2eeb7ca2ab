/*
 * Compares multistatus and error bodies with exact strings, so a change in order, prefix or
 * spacing shows up here. The LOCK answer is checked through the parsed tree instead, which leaves
 * its layout free to change.
 */
#include "dav/multistatus.h"

#include <gtest/gtest.h>

#include "dav/lock_discovery.h"

namespace dav {
namespace {

TEST(WriteMultistatus, PropstatsHrefsAndDeadFragments) {
  std::vector<ResponseOut> rs(2);
  // The space, the XML and URL delimiters, the '%' and each byte of the three-byte UTF-8 character
  // must be encoded, while '/' and '.' stay as they are.
  rs[0].path = "/dir/a b&<\xE2\x9C\x93>?#%.txt";
  // The first propstat mixes the kinds of content: ready markup, escaped text and a whole stored
  // fragment that keeps its prefix Z. The second has empty markup, which gives self-closing
  // elements, one in a foreign namespace and one in none.
  rs[0].propstats = {
      Propstat{200,
               {{{"DAV:", "resourcetype"}, "<D:collection/>", false},
                {{"DAV:", "displayname"}, EscapeXmlText("a & <b>"), false},
                {{"http://ex.com/z", "author"},
                 R"(<Z:author xmlns:Z="http://ex.com/z">Ann</Z:author>)",
                 true}}},
      Propstat{404, {{{"urn:x", "gone"}, "", false}, {{"", "plain"}, "", false}}},
  };
  // Without propstats, the status and the precondition are written directly in the response.
  rs[1].path = "/locked";
  rs[1].status = 423;
  rs[1].precondition = "lock-token-submitted";
  EXPECT_EQ(
      WriteMultistatus(rs),
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:multistatus "
      "xmlns:D=\"DAV:\"><D:response><D:href>/dir/a%20b%26%3C%E2%9C%93%3E%3F%23%25.txt</D:href>"
      "<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
      "<D:displayname>a &amp; &lt;b&gt;</D:displayname>"
      "<Z:author xmlns:Z=\"http://ex.com/z\">Ann</Z:author></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "<D:propstat><D:prop><X:gone xmlns:X=\"urn:x\"/><plain xmlns=\"\"/></D:prop>"
      "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>"
      "<D:response><D:href>/locked</D:href><D:status>HTTP/1.1 423 Locked</D:status>"
      "<D:error><D:lock-token-submitted/></D:error></D:response></D:multistatus>\n");
  // What it writes is XML a client can parse.
  XmlNode root;
  // ParseXml's result is true on a fault, so false means the body was read.
  EXPECT_FALSE(ParseXml(WriteMultistatus(rs), root));
}

TEST(WriteError, Preconditions) {
  EXPECT_EQ(WriteError("propfind-finite-depth"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>\n");
  EXPECT_EQ(WriteError("lock-token-submitted", {"/a b"}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:error xmlns:D=\"DAV:\"><D:lock-token-submitted><D:href>/a%20b</D:href>"
            "</D:lock-token-submitted></D:error>\n");
}

TEST(LockAnswer, ParsesAndNamesTheLock) {
  Lock l;
  l.token = "urn:uuid:1";
  l.path = "/a b";
  l.scope = LockScope::kShared;
  l.infinite = true;
  l.owner = R"(<D:owner xmlns:D="DAV:">ann</D:owner>)";
  const auto now = LockClock::now();
  // The expiry is 100 s after the same now that is passed in, so the answer is exactly
  // "Second-100". The timeout field stays 0, which shows that the seconds come from the expiry.
  l.expires = now + std::chrono::seconds(100);
  const std::string body = LockAnswer(l, now);
  XmlNode root;
  ASSERT_FALSE(ParseXml(body, root)) << body;
  // The root is the prop element itself, so the walk starts at its child.
  const XmlNode* al = root.Child("DAV:", "lockdiscovery")->Child("DAV:", "activelock");
  ASSERT_NE(al, nullptr);
  EXPECT_NE(al->Child("DAV:", "lockscope")->Child("DAV:", "shared"), nullptr);
  EXPECT_EQ(al->Child("DAV:", "depth")->Text(), "infinity");
  EXPECT_EQ(al->Child("DAV:", "owner")->Text(), "ann");
  EXPECT_EQ(al->Child("DAV:", "timeout")->Text(), "Second-100");
  EXPECT_EQ(al->Child("DAV:", "locktoken")->Child("DAV:", "href")->Text(), "urn:uuid:1");
  // The lock root comes out percent-encoded, though the Lock holds it decoded.
  EXPECT_EQ(al->Child("DAV:", "lockroot")->Child("DAV:", "href")->Text(), "/a%20b");
}

}  // namespace
}  // namespace dav
