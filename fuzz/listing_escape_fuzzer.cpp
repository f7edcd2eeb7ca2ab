// An entry name becomes a link target and a visible text in a listing line.
// The target holds no byte that could end the attribute and decodes back to
// the name; the visible text opens no tag; the listing has one link per entry,
// and the page's one delete button per entry.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "httpd/http/url_escape.h"
#include "httpd/static/dir_listing.h"
#include "tallowbin/directory_page.h"

namespace {

bool SafeHrefByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@%*").find(static_cast<char>(c)) != std::string_view::npos;
}

// HtmlUnescape undoes EscapeHtml.
std::string HtmlUnescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    for (const auto& [entity, ch] : kEntities) {
      if (s.substr(i, entity.size()) == entity) {
        c = ch;
        i += entity.size() - 1;
        break;
      }
    }
    out.push_back(c);
  }
  return out;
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

  // Entry names hold neither "/" nor NUL, and are unique: split the input at
  // them and drop repeats.
  std::vector<httpd::DirEntry> entries;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\0') continue;
    std::string_view entry = name.substr(from, i - from);
    if (!entry.empty() && std::none_of(entries.begin(), entries.end(),
                                       [&](const auto& e) { return e.name == entry; }))
      entries.push_back({std::string(entry), entries.size() % 2 == 1});
    from = i + 1;
  }
  std::string listing = httpd::RenderListing(entries);
  FUZZ_CHECK(Count(listing, "<a href=\"") == entries.size());
  FUZZ_CHECK(Count(listing, "\"") == 2 * entries.size());
  FUZZ_CHECK(Count(listing, "</a>\n") == entries.size());
  // Each line, read as a browser reads it, links to its entry and shows its name.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::size_t at = 0;
  for (const httpd::DirEntry& e : entries) {
    const std::string display = e.name + (e.isDir ? "/" : "");
    at = listing.find("<a href=\"", at) + 9;
    std::size_t close = listing.find("\">", at);
    std::string target;
    FUZZ_CHECK(httpd::PercentDecode(HtmlUnescape(listing.substr(at, close - at)), target));
    FUZZ_CHECK(target == display || target == "./" + display);
    at = close + 2;
    std::size_t end = listing.find("</a>\n", at);
    FUZZ_CHECK(HtmlUnescape(listing.substr(at, end - at)) == display);
  }

  // The delete buttons: one per entry, each with its confirm script intact.
  std::string decorated = httpd::RenderListing(entries, tallowbin::appendDeleteButton);
  FUZZ_CHECK(Count(decorated, "/__delete__\"") == entries.size());
  FUZZ_CHECK(Count(decorated, "'") == 2 * entries.size());
  return 0;
}
