#include "tallowbin/https_setting.h"

#include <utility>

#include "base/log.h"

namespace tallowbin {

base::Error loadHttps(const args::ArgSet& settings, std::unique_ptr<tls::ContextHolder>& holder,
                      std::string& warning) {
  std::string cert = settings.GetString("tlscert");
  std::string key = settings.GetString("tlskey");
  if (cert.empty() && key.empty()) return {};
  // The kernel's record layer is asked for where it is offered: file bodies
  // then go out with SSL_sendfile, without a copy through user space.
  auto h = std::make_unique<tls::ContextHolder>(std::move(cert), std::move(key),
                                                tls::ServerContextOptions{.kernelTls = true});
  if (base::Error err = h->Reload(warning)) return err;
  holder = std::move(h);
  return {};
}

std::string httpsLine(const std::string& p, const tls::ContextHolder& holder) {
  // A port left to the system is named by the line that follows Listen.
  return (p.empty() ? std::string("The port") : "Port " + p) +
         " serves HTTPS, certificate serial " + holder.Serial() +
         "; plain HTTP there is redirected to https://\n";
}

void reloadHttps(tls::ContextHolder& holder) {
  const std::string before = holder.Serial();
  std::string warning;
  if (base::Error err = holder.Reload(warning)) {
    base::Log("HTTPS: reload failed, keeping certificate serial " + before + ": " + err.Text() +
              "\n");
    return;
  }
  base::Log("HTTPS: reloaded, certificate serial " + holder.Serial() + "\n");
  if (!warning.empty()) base::Log(warning);
}

}  // namespace tallowbin
