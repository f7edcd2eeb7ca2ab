#pragma once

#include <string_view>

#include "args/argset.h"
#include "base/error.h"

namespace tallowbin {

// appendSettings adds the server's settings to set, in this order: p (port,
// "8100"), d (root directory, "./public"), page (the directory page,
// "plain"), accounts (the accounts file, "" for none), anonymous (the right
// of a visitor without valid credentials, "" for the default;
// access_settings.h), tlscert and tlskey (the HTTPS certificate and key
// files, "" for plain HTTP), dav (WebDAV, false).
void appendSettings(args::ArgSet& set);

// PageKind is the directory page the server shows (setting page): the plain
// page ("plain", the default) or the rich one ("rich", rich_page.h).
enum class PageKind { kPlain, kRich };

// pageKindOf reads the setting's text; any other text is an error that names
// the choices.
base::Error pageKindOf(std::string_view text, PageKind& out);

}  // namespace tallowbin
