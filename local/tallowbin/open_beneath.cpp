#include "tallowbin/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace tallowbin {
namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit on one lookup
constexpr int kMaxRetries = 16;

// Set once the kernel has answered that it has no openat2; every thread may
// read it, and a stale false costs one more ENOSYS.
std::atomic<bool> noOpenat2{false};

int byKernel(int baseFd, const std::string& rel, UniqueFd& out) {
  for (int access : {O_RDONLY, O_PATH}) {
    open_how how{};
    how.flags = static_cast<__u64>(access | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    // EAGAIN: a rename elsewhere raced a ".." in the lookup; the kernel asks
    // for another try rather than risk a wrong answer.
    for (int i = 0; i < kMaxRetries; ++i) {
      fd = ::syscall(SYS_openat2, baseFd, rel.c_str(), &how, sizeof how);
      if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    if (fd >= 0) {
      out.Reset(static_cast<int>(fd));
      return 0;
    }
    if (errno != EACCES || access == O_PATH) return errno;
  }
  return EACCES;
}

std::deque<std::string> elements(std::string_view p) {
  std::deque<std::string> out;
  while (!p.empty()) {
    std::size_t slash = p.find('/');
    std::string_view e = p.substr(0, slash);
    if (!e.empty() && e != ".") out.emplace_back(e);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// openStep opens the directory name beneath dirFd itself, never a link.
int openStep(int dirFd, const std::string& name) {
  return ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// openChain opens the real directories chain beneath baseFd, one by one.
int openChain(int baseFd, const std::vector<std::string>& chain, UniqueFd& out) {
  out.Reset(::openat(baseFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out) return errno;
  for (const std::string& name : chain) {
    int fd = openStep(out.Get(), name);
    if (fd < 0) return errno;
    out.Reset(fd);
  }
  return 0;
}

// readLink reads the link name beneath dirFd; false when it is no link.
bool readLink(int dirFd, const std::string& name, std::string& target) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      target = std::move(buf);
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// byWalk resolves rel one element at a time. A relative link is read and its
// elements take its place in the walk; "..", from the walk or from a link, is
// taken lexically against the real directories walked so far, which is the
// parent the kernel would find, and climbing above baseFd is refused. Every
// step opens relative to a directory held open and without following a
// link, so a directory swapped for a link meanwhile stops the walk instead of
// leading it elsewhere.
int byWalk(int baseFd, std::string_view rel, UniqueFd& out) {
  std::vector<std::string> chain;
  std::deque<std::string> todo = elements(rel);
  UniqueFd cur;
  if (int err = openChain(baseFd, chain, cur)) return err;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (chain.empty()) return EXDEV;
      chain.pop_back();
      if (int err = openChain(baseFd, chain, cur)) return err;
      continue;
    }
    int fd = openStep(cur.Get(), name);
    if (fd >= 0) {
      cur.Reset(fd);
      chain.push_back(std::move(name));
      continue;
    }
    int err = errno;
    std::string target;
    if ((err != ENOTDIR && err != ELOOP) || !readLink(cur.Get(), name, target)) return err;
    if (++links > kMaxLinks) return ELOOP;
    if (target.empty()) return ENOENT;
    if (target.starts_with('/')) return EXDEV;
    std::deque<std::string> more = elements(target);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  int fd = ::openat(cur.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno != EACCES) return errno;
  if (fd >= 0) cur.Reset(fd);
  out = std::move(cur);
  return 0;
}

}  // namespace

int OpenDirBeneath(int baseFd, std::string_view rel, UniqueFd& out, Resolution how) {
  // A NUL byte would end the path early, naming another file than asked.
  if (rel.find('\0') != std::string_view::npos) return ENOENT;
  if (how == Resolution::kKernel && !noOpenat2.load(std::memory_order_relaxed)) {
    int err = byKernel(baseFd, rel.empty() ? std::string(".") : std::string(rel), out);
    if (err != ENOSYS) return err;
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  return byWalk(baseFd, rel, out);
}

}  // namespace tallowbin
