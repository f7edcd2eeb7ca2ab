#include "httpd/static/file_meta_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <span>
#include <utility>

#include "base/read_range.h"
#include "httpd/static/open_file_cache.h"

namespace httpd {
namespace {

// Whatever can change what a name of a watched directory stands for, or
// whether the server may read it: the directory's own events come without a
// name. Opening, reading and closing unwritten raise none, so the server's
// own reads do not wake it.
// A directory above a kept path needs to tell only of its names going,
// coming by a rename, or changing mode: writes to the other files in it
// (a log beside the served folder, a tracer's output) would each raise a
// signal for nothing, and a writer that writes whenever it sees one would
// keep the loop busy for ever. The directory of a kept file tells of its
// writes too. One directory can be both; the masks add up.
constexpr std::uint32_t kAboveMask = IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_MASK_ADD;
constexpr std::uint32_t kFileDirMask = kAboveMask | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Set by SIGIO on the thread whose queue has new events (F_OWNER_TID): the
// handler touches only this.
thread_local volatile std::sig_atomic_t queueSignalled = 0;

void OnQueueSignal(int) { queueSignalled = 1; }

// SigioHandled installs the handler, once for the process, unless SIGIO is
// someone else's already.
bool SigioHandled() {
  static const bool handled = [] {
    struct sigaction old {};
    if (::sigaction(SIGIO, nullptr, &old) != 0) return false;
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == OnQueueSignal) return true;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return false;
    struct sigaction sa {};
    sa.sa_handler = OnQueueSignal;
    sa.sa_flags = SA_RESTART;  // a loop's system calls go on where they were
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGIO, &sa, nullptr) == 0;
  }();
  return handled;
}

}  // namespace

FileMetaCache::~FileMetaCache() {
  if (fd_ >= 0) ::close(fd_);
}

int FileMetaCache::Stat(const std::string& path, struct stat& st) {
  if (!broken_ && !entries_.empty() && (!signalled_ || queueSignalled)) {
    // Cleared first: an event queued during the drain signals again.
    queueSignalled = 0;
    if (!Drain()) Clear();
  }
  for (Entry& e : entries_) {
    if (e.path == path) {
      e.used = Clock::now();
      st = e.st;
      return 0;
    }
  }
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!MayKeep(path, st)) return 0;
  // Watched, then stat'ed again: a change after the watches began is in the
  // queue by the time the entry is next looked up.
  std::vector<Step> steps = WatchSteps(path);
  if (steps.empty()) {
    Refuse(path);
    return 0;
  }
  struct stat again;
  if (::stat(path.c_str(), &again) != 0) {
    const int err = errno;
    for (const Step& s : steps) Unwatch(s.wd);
    return err;
  }
  st = again;
  if (!MayKeep(path, st)) {
    for (const Step& s : steps) Unwatch(s.wd);
    return 0;
  }
  Keep(path, st, std::move(steps));
  return 0;
}

bool FileMetaCache::MayKeep(const std::string& path, const struct stat& st) {
  if (broken_ || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (!OnLocalFileSystem(path, st.st_dev)) return false;
  return std::find(refused_.begin(), refused_.end(), path) == refused_.end();
}

void FileMetaCache::Refuse(const std::string& path) {
  // A few at a time, forgotten at the next Sweep: a link may go, a watch
  // may come free.
  if (refused_.size() < kCapacity) refused_.push_back(path);
}

const std::string* FileMetaCache::Body(std::string_view path, const struct stat& st, int fd) {
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kSmallFile) return nullptr;
  for (Entry& e : entries_) {
    if (e.path != path) continue;
    if (!SameFile(e.st, st)) return nullptr;
    if (!e.hasBody) {
      // Read now, after the watches began: a write from here on drops it.
      e.body.resize(static_cast<std::size_t>(st.st_size));
      base::ReadRangeResult got = base::ReadRange(fd, 0, std::span(e.body.data(), e.body.size()));
      if (got.err != 0 || got.n != e.body.size()) {
        e.body.clear();
        return nullptr;
      }
      e.hasBody = true;
    }
    return &e.body;
  }
  return nullptr;
}

void FileMetaCache::Sweep() {
  const auto cutoff = Clock::now() - kIdle;
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].used < cutoff) Drop(i);
  }
  devices_.clear();  // a device number can come back as another mount
  refused_.clear();
}

void FileMetaCache::Clear() {
  entries_.clear();
  watches_.clear();
  devices_.clear();
  refused_.clear();
  // Closing the queue ends its watches and whatever events it still held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  signalled_ = false;
}

bool FileMetaCache::Drain() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) return false;  // events were lost
      DropWhere(ev->wd, ev->len > 0 ? std::string_view(ev->name) : std::string_view());
    }
    if (entries_.empty()) {
      // What is left in the queue concerns nothing kept; the next entry's
      // watches are its own, and their events drop it.
      return true;
    }
  }
}

void FileMetaCache::DropWhere(int wd, std::string_view name) {
  for (std::size_t i = entries_.size(); i-- > 0;) {
    for (const Step& s : entries_[i].steps) {
      if (s.wd == wd && (name.empty() || s.name == name)) {
        Drop(i);
        break;
      }
    }
  }
}

void FileMetaCache::Drop(std::size_t i) {
  for (const Step& s : entries_[i].steps) Unwatch(s.wd);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
}

void FileMetaCache::Keep(const std::string& path, const struct stat& st, std::vector<Step> steps) {
  if (entries_.size() >= kCapacity) {
    auto lru = std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.used < b.used; });
    Drop(static_cast<std::size_t>(lru - entries_.begin()));
  }
  entries_.push_back(Entry{path, st, std::move(steps), {}, false, Clock::now()});
}

std::vector<FileMetaCache::Step> FileMetaCache::WatchSteps(const std::string& path) {
  std::vector<Step> steps;
  if (broken_ || path.empty()) return steps;
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      broken_ = true;  // none to be had, or a system-call filter: stat each time
      return steps;
    }
    signalled_ = SignalOnEvents();
  }
  const bool absolute = path.front() == '/';
  std::string dir = absolute ? "/" : ".";
  std::size_t at = absolute ? 1 : 0;
  auto fail = [&] {
    for (const Step& s : steps) Unwatch(s.wd);
    steps.clear();
    return steps;
  };
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string_view name = std::string_view(path).substr(at, end - at);
    if (name.empty() || name == "." || name == "..") return fail();
    // ENOSPC at the watch limit: what cannot be watched is stat'ed each time.
    const bool last = path.find('/', at) == std::string::npos;
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), last ? kFileDirMask : kAboveMask);
    if (wd < 0) return fail();
    auto w =
        std::find_if(watches_.begin(), watches_.end(), [wd](const Watch& x) { return x.wd == wd; });
    if (w == watches_.end()) {
      watches_.push_back(Watch{wd, 1});
    } else {
      ++w->users;
    }
    steps.push_back(Step{wd, std::string(name)});
    const std::string next = path.substr(0, end);
    // A link's target can change where nothing is watched.
    struct stat lst;
    if (::lstat(next.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) return fail();
    if (end == path.size()) break;
    dir = next;
    at = end + 1;
  }
  return steps;
}

bool FileMetaCache::SignalOnEvents() {
  if (!SigioHandled()) return false;
  sigset_t io;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  if (::pthread_sigmask(SIG_UNBLOCK, &io, nullptr) != 0) return false;
  const f_owner_ex owner{F_OWNER_TID, ::gettid()};
  const int flags = ::fcntl(fd_, F_GETFL);
  if (::fcntl(fd_, F_SETOWN_EX, &owner) != 0 || flags < 0 ||
      ::fcntl(fd_, F_SETFL, flags | O_ASYNC) != 0) {
    return false;
  }
  queueSignalled = 1;
  return true;
}

bool FileMetaCache::OnLocalFileSystem(const std::string& path, dev_t dev) {
  for (const DeviceVerdict& d : devices_) {
    if (d.dev == dev) return d.local;
  }
  struct statfs fs;
  const bool local =
      ::statfs(path.c_str(), &fs) == 0 && KindOfFileSystem(fs.f_type) == FileSystemKind::kLocal;
  devices_.push_back(DeviceVerdict{dev, local});
  return local;
}

void FileMetaCache::Unwatch(int wd) {
  auto w =
      std::find_if(watches_.begin(), watches_.end(), [wd](const Watch& x) { return x.wd == wd; });
  if (w == watches_.end() || --w->users > 0) return;
  watches_.erase(w);
  if (fd_ >= 0) ::inotify_rm_watch(fd_, wd);
}

FileMetaCache& ThisThreadMetaCache() {
  thread_local FileMetaCache cache;
  return cache;
}

}  // namespace httpd
