// How fast Debian's three XML parsers read typical WebDAV bodies (PROPFIND,
// PROPPATCH, LOCK), each set up as safely as it can be, and what the dav
// library's own tree building costs on top of expat. Built by hand, since
// only expat is a dependency of the server:
//
//   g++ -O2 -std=c++20 -Ilocal -I/usr/include/libxml2 bench/dav_xml_parsers.cpp \
//     local/dav/xml_tree.cpp -lexpat -lxml2 -lpugixml -o /tmp/dav_xml_parsers &&
//     /tmp/dav_xml_parsers
//
// Prints the time of 100000 parses per parser and body, best of three.

#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cstdio>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "dav/xml_tree.h"

namespace {

const char* const kPropfind = R"(<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/>
<D:creationdate/><D:getetag/><D:getcontenttype/><D:displayname/><D:quota-available-bytes/>
<D:quota-used-bytes/></D:prop></D:propfind>)";
const char* const kProppatch = R"(<?xml version="1.0" encoding="utf-8"?>
<D:propertyupdate xmlns:D="DAV:" xmlns:Z="http://ns.example.com/z/">
<D:set><D:prop><Z:Authors><Z:Author>Jim Whitehead</Z:Author><Z:Author>Roy Fielding</Z:Author></Z:Authors>
<Z:Copyright-Owner>Ann &amp; Bo</Z:Copyright-Owner></D:prop></D:set>
<D:remove><D:prop><Z:Old/></D:prop></D:remove></D:propertyupdate>)";
const char* const kLock = R"(<?xml version="1.0" encoding="utf-8"?>
<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>
<D:owner><D:href>http://example.org/~ejw/contact.html</D:href></D:owner></D:lockinfo>)";

constexpr int kRounds = 100000;

void NoStart(void*, const XML_Char*, const XML_Char**) {}
void NoEnd(void*, const XML_Char*) {}

bool Expat(const std::string& body) {
  XML_Parser p = XML_ParserCreateNS("UTF-8", '\xff');
  XML_SetElementHandler(p, NoStart, NoEnd);
  const bool ok =
      XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

bool Libxml2(const std::string& body) {
  // No XML_PARSE_NOENT (entities stay unexpanded), no DTD loading, no network.
  xmlDocPtr d = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  const bool ok = d != nullptr;
  xmlFreeDoc(d);
  return ok;
}

bool Pugixml(const std::string& body) {
  pugi::xml_document d;
  return static_cast<bool>(
      d.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype));
}

bool DavTree(const std::string& body) {
  dav::XmlNode root;
  return !dav::ParseXml(body, root);
}

template <typename F>
double BestMs(F f, const std::string& body) {
  double best = 1e18;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      if (!f(body)) {
        std::fprintf(stderr, "parse failed\n");
        return -1;
      }
    }
    best = std::min(
        best,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  xmlInitParser();
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"PROPFIND", kPropfind}, {"PROPPATCH", kProppatch}, {"LOCK", kLock}};
  std::printf("%-10s %10s %10s %10s %14s   (ms per %d parses)\n", "body", "expat", "libxml2",
              "pugixml", "dav tree", kRounds);
  for (const auto& [name, body] : bodies) {
    std::printf("%-10s %10.0f %10.0f %10.0f %14.0f\n", name, BestMs(Expat, body),
                BestMs(Libxml2, body), BestMs(Pugixml, body), BestMs(DavTree, body));
  }
  xmlCleanupParser();
}
