#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "httpd/static/file_server.h"
#include "tallowbin/page_controls.h"
#include "tallowbin/page_cookie.h"

namespace tallowbin {

// RichPageOptions are what the rich page takes from the chain's composition.
struct RichPageOptions {
  PageControls controls;
  // qrSvg, when set, gives the SVG markup of a QR code for the page whose URL
  // path it is given, percent-encoded ("/my%20music/"), to be put after the
  // server's own address; the page shows it as an image (so nothing in it
  // runs or styles the page). Unset, the page has no QR code.
  std::function<std::string(std::string_view urlPath)> qrSvg;
};

// richPage is the directory page of setting page=rich: one HTML document with
// its style and script inline, allowed by their hashes in a strict
// Content-Security-Policy and nothing else: a title and breadcrumb naming the
// folder, a table of entries with size and modification time, sorting,
// filtering, uploads of files and folders with progress, a new folder, a
// delete that shows the decoded name before it asks, a zip link per folder,
// and a QR code. Without script it is plain forms and links that still
// upload, make folders and delete (the delete behind a disclosure that names
// the entry). Controls follow options.controls. The page sets cookie, which
// a browser's delete must show (deliberate_request.h).
httpd::DirectoryPage richPage(const PageCookie& cookie, const RichPageOptions& options);

// richPagePolicy is the page's Content-Security-Policy field value.
std::string richPagePolicy();

// humanSize writes a byte count as people read it: "999 B", "1.5 KiB",
// "12 MiB" (units of 1024, one decimal below 10).
std::string humanSize(std::uint64_t bytes);

// utcStamp is t as "2026-01-02T10:04:05Z"; the page's script shows it in the
// visitor's local time.
std::string utcStamp(std::time_t t);

}  // namespace tallowbin
