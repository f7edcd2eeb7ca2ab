#pragma once

#include <optional>
#include <string_view>

namespace base {

// UsableCpus is how many CPUs this process can keep busy at once: the CPUs
// its affinity mask allows (sched_getaffinity, so that `taskset -c 0,1` means
// two), lowered to the cgroup's CPU quota rounded up (cpu.max under cgroup v2,
// cpu.cfs_quota_us over cpu.cfs_period_us under v1), and at least 1. Threads
// sized from the whole machine's core count would only take turns on these.
unsigned UsableCpus();

// CpusOfQuota is what a cgroup quota file's text allows: cpu.max's
// "QUOTA PERIOD" ("max PERIOD" for none), or v1's quota and period files'
// contents joined by a space ("-1 100000" for none). Empty when there is no
// quota or the text is not one.
std::optional<unsigned> CpusOfQuota(std::string_view text);

}  // namespace base
