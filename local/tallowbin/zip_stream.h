#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpd/core/handler.h"
#include "httpd/core/off_loop.h"
#include "tallowbin/zip_piece.h"
#include "tallowbin/zip_tree_walk.h"
#include "zip/writer.h"

namespace tallowbin {

// ZipStream writes the archive of a walk to a response as it goes: the
// request's task walks the tree and hands every file, in pieces of
// ZipPiece::kSize, to the work pool, which reads, checksums and (where the
// data shrinks) deflates several pieces at once, of one file or of many;
// the task puts the finished pieces into the archive in the walk's order
// (zip::Writer) and sends them on. So a tree streams at the speed of the disk
// or the client, whichever is slower, with deflate spread over the pool.
//
// Memory: at most `window` pieces in flight (read, being prepared, or
// prepared and waiting to be sent), the writer's buffer and 2 MiB of the
// central directory, whose further records (42 bytes and the name an entry)
// wait in a temporary file. All of it counts in the
// request's share of the budget for output (Request::responseMemory), as a
// compressed response does; told to give it back, the stream fails. A
// client that stops reading thus holds a window of pieces at most, and the
// pool goes on with other requests' work meanwhile.
//
// Which method a file gets: names of compressed media are stored at once; a
// file of one piece is deflated on trial and kept deflated when that saves
// at least 1/32; a longer file is judged by a sample of its first 64 KiB.
class ZipStream {
 public:
  ZipStream(httpd::ResponseWriter& w, httpd::Request& r);
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;
  ~ZipStream();

  // Run writes the archive of everything walk lists and finishes it. An
  // error means the archive is incomplete: its bytes so far went out, and
  // the caller is to cut the response (ResponseWriter::Abort).
  base::Error Run(ZipTreeWalk& walk);

 private:
  struct Queued {
    zip::Entry entry;  // the directory's, or the file's
    bool dir = false;
    std::shared_ptr<ZipPiece> piece;
    httpd::OffLoop::JobPtr job;  // null once done, or when done on the spot
  };

  base::Error addFile(ZipTreeWalk::Item& item);
  base::Error enqueue(Queued q);
  base::Error sendReady();
  base::Error reapOldest();
  base::Error send(std::string_view b);
  std::size_t held() const;

  httpd::ResponseWriter& w_;
  httpd::Request& r_;
  std::size_t window_;
  std::deque<Queued> queue_;
  zip::Writer writer_;
};

}  // namespace tallowbin
