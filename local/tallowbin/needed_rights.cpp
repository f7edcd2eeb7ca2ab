/*
 * Maps a request to the rights it needs and the paths it needs them at. The last path element is
 * looked at first, then the method; COPY and MOVE add a second entry for their destination. The
 * disk is consulted only for PUT, COPY and MOVE, to tell a new entry from a replaced one.
 */
#include "tallowbin/needed_rights.h"

#include <sys/stat.h>

#include "base/clean_path.h"
#include "dav/destination.h"
#include "tallowbin/markers.h"
#include "tallowbin/real_path.h"
#include "tallowbin/url_path.h"

namespace tallowbin {
namespace {

using accounts::Right;

bool exists(const std::string& path, const RootDir& root) {
  // lstat does not follow a final link, so a dangling link counts as an entry too, and writing
  // there needs all.
  struct stat st;
  return ::lstat(toRealPath(path, root).c_str(), &st) == 0;
}

std::string destinationPath(const httpd::Request& r) {
  dav::Destination dest;
  if (dav::ParseDestination(r.header.Get("Destination"), dest)) return "/";
  return base::CleanPath(dest.path);
}

// creating is what making or replacing the entry at path needs.
NeededRight creating(std::string path, const RootDir& root) {
  // Worked out before the return, which moves path away.
  const Right right = exists(path, root) ? Right::kAll : Right::kUpload;
  return {std::move(path), right, false};
}

}  // namespace

std::vector<NeededRight> neededRights(const httpd::Request& r, const RootDir& root) {
  const std::string_view last = lastElement(r.path);
  // The markers come ahead of the method: a GET of /a/x/__delete__ needs all for x, not read.
  if (last == kUploadMarker) return {{dirPart(r.path), Right::kUpload, false}};
  if (last == kDeleteMarker) return {{dirPart(r.path), Right::kAll, true}};

  const std::string& m = r.method;
  // A HEAD comes as its GET (Request::head).
  if (m == "GET" || m == "OPTIONS" || m == "PROPFIND") return {{r.path, Right::kRead, false}};
  if (m == "POST" || m == "MKCOL" || m == "PROPPATCH" || m == "LOCK" || m == "UNLOCK")
    return {{r.path, Right::kUpload, false}};
  if (m == "PUT") return {creating(r.path, root)};
  if (m == "DELETE") return {{r.path, Right::kAll, true}};
  if (m == "COPY") return {{r.path, Right::kRead, false}, creating(destinationPath(r), root)};
  if (m == "MOVE") return {{r.path, Right::kAll, true}, creating(destinationPath(r), root)};
  return {{r.path, Right::kAll, false}};
}

}  // namespace tallowbin
