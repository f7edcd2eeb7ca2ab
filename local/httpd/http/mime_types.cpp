/*
 * Maps file extensions to media types through one process-wide hash table. The first lookup fills
 * the table from the built-in list and then from the system's mime.types file, if that can be
 * opened. Both sources go in with emplace, which leaves an existing key alone, so the order of
 * filling decides which entry wins. Keys are lower case with a leading dot, and lookups fold their
 * argument the same way.
 */
#include "httpd/http/mime_types.h"

#include <fstream>
#include <sstream>

#include "base/ascii.h"

namespace httpd {
namespace {

// Appended to text types read from a file. The built-in entries spell it out themselves, because
// Table copies them unchanged.
constexpr std::string_view kUtf8 = "; charset=utf-8";

struct BuiltinType {
  std::string_view ext;
  std::string_view type;
};

constexpr BuiltinType kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// The table is built once; C++ guarantees a thread-safe initialisation of a
// function-local static.
const std::unordered_map<std::string, std::string>& Table() {
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    for (const BuiltinType& b : kBuiltin) t.emplace(b.ext, b.type);
    std::ifstream in("/etc/mime.types", std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      // The parsed map owns its strings, so it does not depend on the temporary text it was read
      // from.
      for (auto& [ext, type] : ParseMimeTypes(text.str())) t.emplace(ext, type);  // keeps built-ins
    }
    return t;
  }();
  return table;
}

}  // namespace

std::unordered_map<std::string, std::string> ParseMimeTypes(std::string_view text) {
  std::unordered_map<std::string, std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // On a last line without a newline nl is npos, so substr takes all that is left and the next
    // statement empties text, which ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);

    std::string type;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      // Only blanks were left, as with the "\r" of a CRLF line end.
      if (j == i) break;
      std::string_view word = line.substr(i, j - i);
      i = j;
      if (type.empty()) {
        // Lower case comes first because the "text/" test below is case-sensitive.
        type = base::AsciiLowerText(word);
        if (type.find('/') == std::string::npos) break;  // not a type: skip the line
        if (type.starts_with("text/") && type.find(';') == std::string::npos) type += kUtf8;
        continue;
      }
      // A line "text/x-note note" stores ".note" with "text/x-note; charset=utf-8"; a type without
      // extensions stores nothing.
      out.emplace("." + base::AsciiLowerText(word), type);
    }
  }
  return out;
}

std::string_view TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const auto& table = Table();
  auto it = table.find(base::AsciiLowerText(ext));
  // The view points into the static table, which is const once built, so no later insertion can
  // invalidate it.
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace httpd
