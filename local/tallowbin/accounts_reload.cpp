/*
 * Rereads the accounts file when its stat result differs from the last one seen, or on demand, and
 * turns the outcome into a log line; one mutex keeps the two paths from interleaving.
 */
#include "tallowbin/accounts_reload.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/quote.h"

namespace tallowbin {

std::string reloadAccounts(accounts::AccountsHolder& holder) {
  if (base::Error err = holder.Reload())
    return "accounts: " + err.Text() + "; the accounts read before stay";
  const std::size_t n = holder.Current()->Size();
  return "accounts: read " + std::to_string(n) + (n == 1 ? " account" : " accounts") + " from " +
         base::Quote(holder.Path());
}

bool AccountsFileWatch::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

AccountsFileWatch::Stamp AccountsFileWatch::stampOf(const std::string& path) {
  Stamp s;
  struct stat st;
  // A failed stat gives the default stamp, so a file's disappearance counts as one change and its
  // continued absence as none.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  return s;
}

// last_ reads the member holder_, declared and so set before it, because the parameter has been
// moved from by then.
AccountsFileWatch::AccountsFileWatch(std::shared_ptr<accounts::AccountsHolder> holder)
    : holder_(std::move(holder)), last_(stampOf(holder_->Path())) {}

std::optional<std::string> AccountsFileWatch::Poll() {
  std::lock_guard lock(mu_);
  const Stamp now = stampOf(holder_->Path());
  if (now == last_) return std::nullopt;
  // Stored before the read and whatever its outcome: a bad file is reported once, not every
  // second, and a write during the read can still differ at the next Poll.
  last_ = now;
  return reloadAccounts(*holder_);
}

std::string AccountsFileWatch::Reload() {
  std::lock_guard lock(mu_);
  last_ = stampOf(holder_->Path());
  return reloadAccounts(*holder_);
}

std::shared_ptr<AccountsFileWatch> watchAccountsFile(
    std::shared_ptr<accounts::AccountsHolder> holder) {
  auto watch = std::make_shared<AccountsFileWatch>(std::move(holder));
  // The thread's own shared_ptr keeps the watch alive if the caller drops the returned one.
  std::thread([watch] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (std::optional<std::string> line = watch->Poll()) base::Log(*line);
    }
  }).detach();
  return watch;
}

}  // namespace tallowbin
