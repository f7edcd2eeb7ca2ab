// tallowbin serves one directory tree over HTTP, with upload and delete.
//
//   tallowbin [-p port] [-d directory]     (environment: P, D)
#include <cstdio>
#include <string>

#include "args/argset.h"
#include "args/command_line.h"
#include "base/log.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "tallowbin/handler.h"
#include "tallowbin/settings.h"
#include "tallowbin/stale_uploads.h"
#include "tallowbin/startup_warnings.h"

int main(int argc, char** argv) {
  args::SetCommandLine(argc, argv);
  static args::ArgSet settings = args::NewArgSet();
  tallowbin::fs = &settings;
  tallowbin::appendSettings(settings);
  if (base::Error err = settings.Parse()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 2;
  }

  std::string d = settings.Get("d")->GetString();
  std::string p = settings.Get("p")->GetString();
  if (!p.empty() && p[0] == ':') p.erase(0, 1);

  // Uploads cut short when a server died; deeper directories are cleared as
  // they are listed, so start-up does not walk the tree.
  tallowbin::removeStaleUploads(d);

  httpd::Router router;
  router.Handle("/", tallowbin::handler(d));
  base::Log("Serving " + d + " on HTTP port: " + p + "\n");
  for (const std::string& warning : tallowbin::startupWarnings(d, args::CommandLine()))
    base::Log(warning);

  httpd::Server server(router.AsHandler());
  base::Error err = server.Listen(":" + p);
  if (!err) err = server.Serve();
  base::Log(err ? err.Text() : "http: Server closed");
  return 1;
}
