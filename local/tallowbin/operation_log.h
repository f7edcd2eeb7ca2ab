#pragma once

#include <cstdint>
#include <string_view>

namespace tallowbin {

// The operation log: one line on the standard logger (base::Log) for every
// change a client makes to the tree and for every change that was refused or
// failed, so that whoever runs the server can tell who uploaded or removed
// what. Ordinary reads are not logged. Paths and error texts come from
// clients, so they are written as quoted literals (base::Quote): a name with a
// line feed in it cannot forge a second line.
//
//   2026/12/21 09:30:00 upload "music/a.mp3": 2147483648 bytes from 192.0.2.7:51234
//   2026/12/21 09:30:05 delete "music/old": 100001 entries from 192.0.2.7:51234
//   2026/12/21 09:30:09 upload "music/__upload__" failed from 192.0.2.7:51234: "http: no such file"
//   in "/srv/share/music"
//
// Paths are relative to the root, without a leading "/"; the client is the
// request's remoteAddr. The error texts are the client's and name URL paths;
// a failure's line ends with the file system path of the directory it
// concerns (an upload's) or of its entry (a delete's). When the request's
// credentials named an account, "by" and its name follow the client:
//
//   2026/12/21 09:31:00 delete "music/b.mp3" failed from 192.0.2.7:51234 by "ann": "needs the
//   all right"
//
// Call sites:
// - upload (upload.cpp): logUpload once the file is published under its name,
//   with the stored path and the number of bytes written.
// - del (del.cpp): logDelete once RemoveTree has succeeded, with the removed
//   path and the number of entries removed, the entry itself included (1 for
//   a file).
// - endpoints (endpoints.cpp), where an upload's or delete's error becomes the
//   client's answer: logFailed with the operation's name ("upload" or
//   "delete"), the request's path, the failure's text and the file system
//   path of the request's directory part; a refusal has no such path.
// - access (access.cpp), where a request lacks the right it needs: logFailed
//   with the operation's name (or the method), the path, the right missing
//   and the account, for every 403 and for a 401 to a change.
// - WebDAV (dav_*.cpp): logUpload for a PUT, logDelete for a DELETE,
//   logChange for the others, logFailed for a refused write.

void logUpload(std::string_view storedPath, std::uint64_t bytes, std::string_view client,
               std::string_view account = {});

void logDelete(std::string_view removedPath, std::uint64_t entries, std::string_view client,
               std::string_view account = {});

// logMkdir: a folder made by an upload form's "mkdir" field (upload.cpp).
void logMkdir(std::string_view madePath, std::string_view client, std::string_view account = {});

// logChange is one of WebDAV's other changes (dav_layer.h): "mkcol", "copy",
// "move", "proppatch", "lock" of path, to another path for a copy or move.
void logChange(std::string_view operation, std::string_view path, std::string_view to,
               std::string_view client, std::string_view account = {});

void logFailed(std::string_view operation, std::string_view path, std::string_view errorText,
               std::string_view client, std::string_view fsPath = {},
               std::string_view account = {});

}  // namespace tallowbin
