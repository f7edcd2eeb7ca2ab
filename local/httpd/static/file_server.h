#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/core/handler.h"
#include "httpd/core/header_map.h"
#include "httpd/static/dir_listing.h"

namespace httpd {

// DirectoryPage is what makes the listing of a directory without an index
// page a page of its own. The file server decides once per request, after
// opening the directory, whether it answers with the page, and writes its
// parts as it renders the listing: nothing goes out before the status is
// known. A page is 200 text/html, without Last-Modified or Content-Length, and
// ignores If-Modified-Since (its parts have no date). A directory removed
// meanwhile is answered 404 like any missing file; one that stands but cannot
// be opened or read gets its error text in place of the listing, inside the
// page, which still leads up and takes uploads.
struct DirectoryPage {
  std::vector<HeaderMap::Field> fields;  // added to the page's header (a cookie)
  std::string before;                    // ahead of the listing
  EntryPrefix entryPrefix;               // in front of each entry's line
  std::string after;                     // behind the listing
  // For a page that shows more than names. frame, when set, gives before and
  // after for the directory's URL path (a title that names it) in place of
  // the fixed ones. entryLine, when set, writes each entry's line in place of
  // the listing's and the entries' attributes are read for it, off the loop;
  // the bare listing's "<pre>" lines are left out then. Unset, nothing more
  // is read than for the plain page.
  std::function<void(std::string_view urlPath, std::string& before, std::string& after)> frame;
  EntryLine entryLine;
};

struct FileServerOptions {
  // hidden names entries that are not the server's to show, such as another
  // program's temporary files: they are left out of listings and answered
  // 404 as if missing. Empty hides nothing.
  std::function<bool(std::string_view name)> hidden;
  // onHiddenListed sees each hidden entry that a listing left out, with the
  // listed directory open as dirFd: the place to clear away leftovers.
  std::function<void(int dirFd, std::string_view name)> onHiddenListed;
  // page, when set, answers a directory asked for with its trailing slash
  // that has no index page; unset, such a directory gets the plain listing.
  std::optional<DirectoryPage> page;
  // For tests: shared, when set, says which paths count as lying on a shared
  // file system (in place of what the file systems say), and beforeSharedCall
  // runs on the blocking lane before the file-system calls for such a path,
  // where it may take its time as a hung mount would.
  std::function<bool(std::string_view path)> shared;
  std::function<void(std::string_view path)> beforeSharedCall;
};

// IsIndexPage says whether st, the attributes of a directory's entry
// "index.html" (links followed), make it the directory's index page: only a
// regular file does. A directory, a FIFO or anything else of that name leaves
// the directory to its own listing.
inline bool IsIndexPage(const struct stat& st) { return S_ISREG(st.st_mode); }

// FileServer returns a handler that serves the tree under `root` (the empty
// root is the current directory). A request's path, cleaned as a rooted path
// so that ".." stays inside the root, names the file. Directories are answered
// with their index.html or, without one, with an HTML listing or the page of
// options.page; files with Last-Modified, conditional requests and byte
// ranges. A path that names a directory without a trailing "/", or a file
// with one, is redirected to the other form, and a path ending in
// "/index.html" to "./". Only regular files and directories are served: a
// FIFO, a socket, a device or a file of the kernel's (procfs, sysfs) is
// answered 404, as missing.
Handler FileServer(std::string root, FileServerOptions options = {});

}  // namespace httpd
