/*
 * Builds the fixed markup that surrounds a directory listing and hands it over as an
 * httpd::DirectoryPage. The head, the optional upload form and the ".." button are joined into one
 * string that precedes the listing. The delete button is passed as a function instead, because its
 * text depends on each entry's href.
 */
#include "tallowbin/directory_page.h"

#include "base/quote.h"
#include "tallowbin/markers.h"

namespace tallowbin {
namespace {

constexpr std::string_view kPageHead =
    "\n"
    "      <head>\n"
    "         <meta charset=\"UTF-8\"/>\n"
    "         <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\"/>\n"
    "      </head>\n"
    "   ";

constexpr std::string_view kUploadForm =
    "\n"
    "      <form enctype=\"multipart/form-data\" action=\"./__upload__\" method=\"post\">\n"
    "         <input type=\"file\" name=\"file\" required/>\n"
    "         <input type=\"submit\" value=\"upload\"/>\n"
    "      </form>\n"
    "   ";

// The button and a blank line after it.
constexpr std::string_view kUpButton =
    "<a href=\"..\"><input type=\"button\" style=\"padding: .15em 4em .35em 4em\" "
    "value=\"..\"/></a>\n\n";

}  // namespace

std::string_view pageHead() { return kPageHead; }

std::string_view uploadForm() { return kUploadForm; }

void appendDeleteButton(std::string& out, std::string_view href) {
  // href comes HTML-escaped and percent-encoded, so it is safe inside both the
  // link and the confirmation's script.
  out += "<a href=\"";
  out += href;
  out += '/';
  out += kDeleteMarker;
  out +=
      "\"><input type=\"button\" value=\"&#10060;\" style=\"padding: .40em 1em .10em 1em; "
      "margin-right: .5em\" onclick='return confirm(\"Delete \"+";
  // The onclick attribute is in single quotes, so the double quotes added here do not end it:
  // "a.txt" gives confirm("Delete "+"a.txt"+"?").
  out += base::Quote(href);
  out += "+\"?\");'></input></a> ";
}

// Relies on a default PageControls having both controls on.
httpd::DirectoryPage directoryPage(const PageCookie& cookie) {
  return directoryPage(cookie, PageControls{});
}

httpd::DirectoryPage directoryPage(const PageCookie& cookie, PageControls controls) {
  httpd::DirectoryPage page;
  page.fields.emplace_back("Set-Cookie", cookie.SetCookie());
  page.before.append(kPageHead);
  if (controls.upload) page.before.append(kUploadForm);
  page.before.append(kUpButton);
  // Without del the prefix stays unset, so entries are listed bare.
  if (controls.del) page.entryPrefix = appendDeleteButton;
  page.after = "\n";
  return page;
}

}  // namespace tallowbin
