// An entry name becomes a link target and a visible text in a listing line.
// The target holds no byte that could end the attribute and decodes back to
// the name; the visible text opens no tag; the listing has one link per entry,
// and its decoration one delete button per entry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "httpd/dir_listing.h"
#include "httpd/url_escape.h"
#include "tallowbin/with_del.h"

namespace {

bool SafeHrefByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@%*").find(static_cast<char>(c)) != std::string_view::npos;
}

std::size_t Count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);

  std::string href = httpd::ListingHref(name);
  for (char c : href) FUZZ_CHECK(SafeHrefByte(static_cast<unsigned char>(c)));
  std::string decoded;
  FUZZ_CHECK(httpd::PercentDecode(href, decoded));
  FUZZ_CHECK(decoded == name || decoded == "./" + std::string(name));

  std::string text = httpd::EscapeHtml(name);
  FUZZ_CHECK(text.find_first_of("<>\"'") == std::string::npos);

  // Entry names hold neither "/" nor NUL: split the input at them.
  std::vector<httpd::DirEntry> entries;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\0') continue;
    if (i > from)
      entries.push_back({std::string(name.substr(from, i - from)), entries.size() % 2 == 1});
    from = i + 1;
  }
  std::string listing = httpd::RenderListing(entries);
  FUZZ_CHECK(Count(listing, "<a href=\"") == entries.size());
  FUZZ_CHECK(Count(listing, "\"") == 2 * entries.size());
  FUZZ_CHECK(Count(listing, "</a>\n") == entries.size());

  // The delete buttons: one per entry, each with its confirm script intact.
  std::string decorated = tallowbin::decorateListing(listing);
  FUZZ_CHECK(Count(decorated, "/__delete__\"") == entries.size());
  FUZZ_CHECK(Count(decorated, "'") == 2 * entries.size());
  return 0;
}
