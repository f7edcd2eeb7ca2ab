#include "base/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace base {
namespace {

TEST(CpusOfQuota, ReadsTheQuotaFilesText) {
  struct Case {
    const char* text;
    std::optional<unsigned> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},     // v2, no quota
      {"-1 100000", std::nullopt},        // v1, no quota
      {"200000 100000\n", 2u},            // two CPUs' worth
      {"150000 100000", 2u},              // a part of one counts as one
      {"50000 100000", 1u},               // less than one is still one
      {"100000 100000", 1u},              //
      {"", std::nullopt},                 // no such file
      {"100000", std::nullopt},           // no period
      {"100000 0", std::nullopt},         // nonsense
      {"abc 100000", std::nullopt},       //
      {"100000 100000 1", std::nullopt},  //
  };
  for (const auto& c : cases) EXPECT_EQ(CpusOfQuota(c.text), c.want) << '"' << c.text << '"';
}

// The affinity mask binds the count: a process pinned to one CPU (taskset -c
// 0) sizes for one, not for the machine's cores. Run in a thread of its own,
// so that the test's own thread keeps its mask.
TEST(UsableCpus, FollowsTheAffinityMask) {
  const unsigned all = UsableCpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    pinned = UsableCpus();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace base
