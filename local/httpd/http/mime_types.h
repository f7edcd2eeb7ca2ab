#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace httpd {

// TypeByExtension returns the media type for a file-name extension with its
// leading dot (".html"), or the empty text when none is known. Letters are
// matched without regard to case. A built-in table of common types comes
// first; /etc/mime.types, read once on first use, adds the rest. Text types
// carry "; charset=utf-8". The text lives as long as the process.
std::string_view TypeByExtension(std::string_view ext);

// ParseMimeTypes reads the mime.types format: per line a type followed by its
// extensions without dots, "#" starting a comment. Keys are ".ext" in lower
// case; the first line naming an extension wins.
std::unordered_map<std::string, std::string> ParseMimeTypes(std::string_view text);

}  // namespace httpd
