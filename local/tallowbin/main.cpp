// tallowbin serves one directory tree over HTTP, with upload and delete, and
// with -dav as WebDAV too.
//
//   tallowbin [-p port] [-d directory] [-page plain|rich] [-accounts file]
//             [-anonymous right] [-tlscert file -tlskey file] [-dav]
//   (environment: P, D, PAGE, ACCOUNTS, ANONYMOUS, TLSCERT, TLSKEY, DAV;
//   SIGHUP reloads the accounts and the certificate)
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "args/argset.h"
#include "args/command_line.h"
#include "base/hangup.h"
#include "base/log.h"
#include "httpd/server/file_cache_sweep.h"
#include "httpd/server/memory_trim.h"
#include "httpd/server/server.h"
#include "tallowbin/access_settings.h"
#include "tallowbin/accounts_reload.h"
#include "tallowbin/handler.h"
#include "tallowbin/https_setting.h"
#include "tallowbin/open_urls.h"
#include "tallowbin/page_key.h"
#include "tallowbin/qr_code.h"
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
  tallowbin::PageChoice page;
  if (base::Error err = tallowbin::pageKindOf(settings.Get("page")->GetString(), page.kind)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 2;
  }
  std::shared_ptr<tallowbin::Access> access;
  if (base::Error err = tallowbin::makeAccess(settings.Get("accounts")->GetString(),
                                              settings.Get("anonymous")->GetString(), d, access)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 2;
  }
  std::unique_ptr<tls::ContextHolder> https;
  std::string httpsWarning;
  if (base::Error err = tallowbin::loadHttps(settings, https, httpsWarning)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 2;
  }
  // SIGHUP re-reads the accounts and the certificate; without either it
  // keeps its default (the end of the process). Blocked before the first
  // thread starts, so that only the hangup thread takes it.
  const bool accounts = access && access->accounts;
  const bool hangup = accounts || https;
  if (hangup) base::BlockHangup();

  // Uploads cut short when a server died; deeper directories are cleared as
  // they are listed, so start-up does not walk the tree.
  tallowbin::removeStaleUploads(d);
  tallowbin::PageKey pageKey;
  if (base::Error err = tallowbin::loadPageKey(d, pageKey)) {
    base::Log(err.Text() + "\n");
    return 1;
  }

  base::Log("Serving " + d + " on HTTP port: " + p + "\n");
  if (https) base::Log(tallowbin::httpsLine(p, *https));
  if (!httpsWarning.empty()) base::Log(httpsWarning);
  for (const std::string& warning : tallowbin::startupWarnings(d, args::CommandLine()))
    base::Log(warning);
  if (!pageKey.warning.empty()) base::Log(pageKey.warning);
  if (auto w = tallowbin::plainHttpWarning(accounts, https != nullptr); !w.empty()) base::Log(w);
  if (accounts) {
    auto watch = tallowbin::watchAccountsFile(access->accounts);
    base::OnHangup([watch] { base::Log(watch->Reload()); });
  }
  // Out before anything that serving logs, and before a client can connect;
  // the lines still queued at exit are flushed then.
  base::FlushLog();

  // The rich page's QR code leads to the page at the first address another
  // machine can reach, known once the port is bound, before any thread serves.
  auto pageUrl = std::make_shared<std::string>();
  page.qrSvg = [pageUrl](std::string_view urlPath) {
    if (pageUrl->empty()) return std::string();
    if (urlPath.starts_with('/')) urlPath.remove_prefix(1);
    return tallowbin::qrSvg(*pageUrl + std::string(urlPath));
  };
  httpd::Server server(tallowbin::handler(d, pageKey.key, page, std::move(access), dav));
  // Descriptors a loop kept but no longer uses are closed also when no
  // request comes to do it.
  server.OnLoopStart(httpd::SweepFileCacheOn);
  // The memory a crowd of stalled clients held goes back once they are gone.
  server.OnLoopStart(httpd::TrimOn);
  if (https) base::OnHangup([&h = *https] { tallowbin::reloadHttps(h); });
  if (hangup) base::StartHangupThread();
  base::Error err = server.Listen(":" + p, https.get());
  // The start-up line names the port as given; one the system chose is only
  // known now.
  if (!err && p.empty()) base::Log("Listening on port: " + std::to_string(server.Port()) + "\n");
  // Where to point a phone: the addresses only the interfaces know.
  if (!err) {
    const std::vector<std::string> urls = tallowbin::openUrls(server.Port(), https != nullptr);
    if (!urls.empty()) *pageUrl = urls.front();
    tallowbin::announceUrls(urls);
  }
  if (!err) err = server.Serve();
  base::Log(err ? err.Text() : "http: Server closed");
  return 1;
}
