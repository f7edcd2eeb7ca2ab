// tallowbin serves one directory tree over HTTP, with upload and delete, and
// with -dav as WebDAV too.
//
//   tallowbin [-p port] [-d directory] [-dav]     (environment: P, D, DAV)
#include <malloc.h>

#include <cstdio>
#include <string>

#include "args/argset.h"
#include "args/command_line.h"
#include "base/log.h"
#include "httpd/server/file_cache_sweep.h"
#include "httpd/server/memory_trim.h"
#include "httpd/server/server.h"
#include "tallowbin/handler.h"
#include "tallowbin/page_key.h"
#include "tallowbin/settings.h"
#include "tallowbin/stale_uploads.h"
#include "tallowbin/startup_warnings.h"

int main(int argc, char** argv) {
  // The buffers of a large page (tens of MiB for 100000 entries, grown by
  // doubling) would otherwise stay in the arena of the thread that built
  // them: glibc raises its thresholds after the first such free, and eight
  // such pages at once left the process 400 MiB larger for good. Fixed
  // thresholds give buffers of 1 MiB and more maps of their own, unmapped
  // when freed, and hand back heap tops above 1 MiB. A lower trim threshold
  // costs small listings CPU; malloc_trim does not shrink the threads' arenas.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);

  args::SetCommandLine(argc, argv);
  static args::ArgSet settings = args::NewArgSet();
  tallowbin::appendSettings(settings);
  if (base::Error err = settings.Parse()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 2;
  }

  std::string d = settings.Get("d")->GetString();
  std::string p = settings.Get("p")->GetString();
  const bool dav = settings.Get("dav")->GetBool();
  if (!p.empty() && p[0] == ':') p.erase(0, 1);

  // Uploads cut short when a server died; deeper directories are cleared as
  // they are listed, so start-up does not walk the tree.
  tallowbin::removeStaleUploads(d);
  tallowbin::PageKey pageKey;
  if (base::Error err = tallowbin::loadPageKey(d, pageKey)) {
    base::Log(err.Text() + "\n");
    return 1;
  }

  base::Log("Serving " + d + " on HTTP port: " + p + "\n");
  for (const std::string& warning : tallowbin::startupWarnings(d, args::CommandLine()))
    base::Log(warning);
  if (!pageKey.warning.empty()) base::Log(pageKey.warning);
  // Out before anything that serving logs, and before a client can connect;
  // the lines still queued at exit are flushed then.
  base::FlushLog();

  httpd::Server server(tallowbin::handler(d, pageKey.key, dav));
  // Descriptors a loop kept but no longer uses are closed also when no
  // request comes to do it.
  server.OnLoopStart(httpd::SweepFileCacheOn);
  // The memory a crowd of stalled clients held goes back once they are gone.
  server.OnLoopStart(httpd::TrimOn);
  base::Error err = server.Listen(":" + p);
  // The start-up line names the port as given; one the system chose is only
  // known now.
  if (!err && p.empty()) base::Log("Listening on port: " + std::to_string(server.Port()) + "\n");
  if (!err) err = server.Serve();
  base::Log(err ? err.Text() : "http: Server closed");
  return 1;
}
