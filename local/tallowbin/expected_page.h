#pragma once

// Test support: the fixed pieces of a directory page, as a client receives them.

#include <string>
#include <string_view>

namespace tallowbin::testing {

// The page head and the filled upload form.
constexpr std::string_view kHeadAndForm =
    "\n      <head>\n         <meta charset=\"UTF-8\"/>\n         <meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1.0\"/>\n      </head>\n   "
    "\n      <form enctype=\"multipart/form-data\" action=\"./__upload__\" method=\"post\">\n"
    "         <input type=\"file\" name=\"file\" required/>\n"
    "         <input type=\"submit\" value=\"upload\"/>\n      </form>\n   ";

// The ".." button line and the blank line after it.
constexpr std::string_view kUpButton =
    "<a href=\"..\"><input type=\"button\" style=\"padding: .15em 4em .35em 4em\" "
    "value=\"..\"/></a>\n\n";

// entryLine is one listing entry with its delete button, without a line feed;
// target is the href as the listing escapes it.
inline std::string entryLine(const std::string& target, const std::string& name) {
  return "<a href=\"" + target +
         "/__delete__\"><input type=\"button\" value=\"&#10060;\" style=\"padding: .40em 1em "
         ".10em 1em; margin-right: .5em\" onclick='return confirm(\"Delete \"+\"" +
         target + "\"+\"?\");'></input></a> <a href=\"" + target + "\">" + name + "</a>";
}

}  // namespace tallowbin::testing
