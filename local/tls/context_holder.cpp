/*
 * Builds the next server context apart from the current one, then swaps it in together with its
 * serial, so readers wait for the swap and not for the disk.
 */
#include "tls/context_holder.h"

#include <ctime>
#include <utility>

#include "tls/tls_config.h"

namespace tls {

ContextHolder::ContextHolder(std::string certPath, std::string keyPath,
                             ServerContextOptions options)
    : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)), options_(options) {}

ServerContextPtr ContextHolder::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string ContextHolder::Serial() const {
  std::lock_guard lock(mu_);
  return serial_;
}

base::Error ContextHolder::Reload(std::string& warning) {
  std::lock_guard reading(reload_);
  TlsConfig config;
  if (base::Error err = LoadTlsConfig(certPath_, keyPath_, config)) return err;
  ServerContextPtr next;
  if (base::Error err = NewServerContext(config, options_, next)) return err;
  warning = config.ValidityWarning(std::time(nullptr));
  std::string serial = config.Serial();
  // Taken after the work that can fail, so an early return above leaves current_ and serial_ as
  // they were and still paired.
  std::lock_guard lock(mu_);
  current_ = std::move(next);
  serial_ = std::move(serial);
  return {};
}

}  // namespace tls
