#include "base/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

std::optional<long long> Number(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

unsigned AffinityCpus() {
  // A mask for more CPUs than cpu_set_t holds fails with EINVAL: grow it.
  for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<unsigned>(count) : 1u;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return 1;
}

// The process's cgroup for controller ("" for the v2 hierarchy), from
// /proc/self/cgroup's "ID:CONTROLLERS:PATH" lines.
std::optional<std::string> CgroupPath(std::string_view controller) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find(':');
    const auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string_view names = std::string_view(line).substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (controller.empty()) {
      if (line.compare(0, a, "0") == 0 && names.empty()) return path;
      continue;
    }
    std::stringstream ss{std::string(names)};
    std::string name;
    while (std::getline(ss, name, ',')) {
      if (name == controller) return path;
    }
  }
  return std::nullopt;
}

// QuotaCpus reads the quota of the process's cgroup and of each cgroup above
// it, up to the mount's root, and keeps the smallest: a parent's limit binds
// its children. Inside a container the mount's root is the container's own
// cgroup, whose path /proc shows as "/".
std::optional<unsigned> QuotaCpus() {
  std::optional<unsigned> least;
  auto keep = [&](std::optional<unsigned> q) {
    if (q && (!least || *q < *least)) least = q;
  };
  auto walk = [&](std::string path, auto&& read) {
    for (;;) {
      keep(read(path));
      if (path.empty() || path == "/") return;
      const auto slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  };
  if (auto v2 = CgroupPath("")) {
    walk(*v2, [](const std::string& p) {
      return CpusOfQuota(ReadSmall("/sys/fs/cgroup" + (p == "/" ? "" : p) + "/cpu.max"));
    });
  }
  if (auto v1 = CgroupPath("cpu")) {
    walk(*v1, [](const std::string& p) {
      for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        const std::string dir = std::string(mount) + (p == "/" ? "" : p);
        const std::string quota = ReadSmall(dir + "/cpu.cfs_quota_us");
        if (quota.empty()) continue;
        return CpusOfQuota(quota + " " + ReadSmall(dir + "/cpu.cfs_period_us"));
      }
      return std::optional<unsigned>();
    });
  }
  return least;
}

}  // namespace

std::optional<unsigned> CpusOfQuota(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = Number(text.substr(0, space));
  const auto period = Number(text.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // "max", -1
  const long long cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<long long>(cpus, 1, 1 << 16));
}

unsigned UsableCpus() {
  unsigned n = AffinityCpus();
  if (auto q = QuotaCpus()) n = std::min(n, *q);
  return std::max(1u, n);
}

}  // namespace base
