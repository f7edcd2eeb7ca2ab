#pragma once

#include <string>
#include <string_view>
#include <vector>
#include "httpd/html_escape.h"

#include "base/error.h"

namespace httpd {

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself: a link to a directory is not one
};

// ReadDirEntries reads every entry of the open directory dirFd (without "." and
// ".."), leaving dirFd itself open, and gives 0 or the errno of the failure.
// Entries that vanish while being read are skipped.
int ReadDirEntries(int dirFd, std::vector<DirEntry>& out);

// RenderListing returns the HTML listing of the entries: "<pre>\n", one line
// `<a href="HREF">NAME</a>` per entry sorted by name in byte order, "</pre>\n".
// A directory's display name ends in "/".
//
// tallowbin's withDel (decorateListing) parses this markup: each entry's link
// starts a line of its own, and the first href="..." on that line is the
// entry's target. So nothing comes before a link on its line, no quote gets
// into HREF (percent-encoded, then HTML-escaped), and a line feed in a NAME
// carries only escaped text, never "<a href=", onto the next line.
// DecorateListing.EveryRenderedEntryGetsItsButton renders hostile names to
// guard this.
std::string RenderListing(std::vector<DirEntry> entries);

// ListingHref encodes a display name as a relative URL path: bytes other than
// letters, digits and -._~$&+,/:;=@ become %XX, and "./" goes in front when a
// ":" comes before any "/" (so the name is not read as a scheme). "*" stays.
std::string ListingHref(std::string_view displayName);

}  // namespace httpd
