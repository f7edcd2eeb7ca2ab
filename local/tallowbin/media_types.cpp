#include "tallowbin/media_types.h"

#include <string>
#include <string_view>

#include "base/ascii.h"
#include "tallowbin/url_path.h"

namespace tallowbin {
namespace {

struct MediaRow {
  std::string_view ext;
  std::string_view header;
  std::string_view value;
};

constexpr std::string_view kType = "Content-Type";

// E-books get no content type of their own: the disposition makes browsers
// download them instead of showing them as text.
constexpr MediaRow kMediaTable[] = {
    {".mp4", kType, "video/mp4"},
    {".mkv", kType, "video/x-matroska"},
    // The registered type (RFC 3003): browsers download "audio/mpeg3" instead of playing it.
    {".mp3", kType, "audio/mpeg"},
    {".epub", "Content-Disposition", "attachment"},
    {".mobi", "Content-Disposition", "attachment"},
    {".jpg", kType, "image/jpeg"},
    {".jpeg", kType, "image/jpeg"},
    {".gif", kType, "image/gif"},
    {".png", kType, "image/png"},
    {".ico", kType, "image/x-icon"},
    {".svg", kType, "image/svg+xml"},
    {".css", kType, "text/css"},
    {".js", kType, "text/javascript"},
    {".json", kType, "application/json"},
    {".htm", kType, "text/html"},
    {".html", kType, "text/html"},
    {".pdf", kType, "application/pdf"},
    {".webm", kType, "video/webm"},
    {".weba", kType, "audio/webm"},
    {".webp", kType, "image/webp"},
    {".zip", kType, "application/zip"},
    {".7z", kType, "application/x-7z-compressed"},
    {".tar", kType, "application/x-tar"},
};

}  // namespace

void setContentTypeIfMedia(httpd::ResponseWriter& w, const httpd::Request& r) {
  const std::string ext = base::AsciiLowerText(extension(r.path));
  for (const MediaRow& row : kMediaTable) {
    if (row.ext == ext) {
      w.Header().Set(row.header, row.value);
      return;
    }
  }
}

}  // namespace tallowbin
