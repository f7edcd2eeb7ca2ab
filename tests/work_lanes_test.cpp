// Compression does not wait behind long blocking work: while the removals of
// big trees fill every thread that blocking work may have, gzip answers still
// come, each in the time its compression takes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gziphttp/gunzip_test_util.h"
#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::Response;
using httpd::testutil::TestClient;
using Clock = std::chrono::steady_clock;

// makeTree makes dir under root with n empty files in it.
bool makeTree(const std::string& dir, int n) {
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  int fd = ::open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (int i = 0; ok && i < n; ++i) {
    ok = ::mknodat(fd, ("f" + std::to_string(i)).c_str(), S_IFREG | 0644, 0) == 0;
  }
  ::close(fd);
  return ok;
}

class WorkLanesTest : public ServerTest {};

TEST_F(WorkLanesTest, GzipAnswersComeWhileBigRemovalsFillTheBlockingLane) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The test compares the order in which two kinds of work end; a sanitizer
  // slows compression several times more than removals and turns the order
  // around (the lanes themselves are tested in WorkPoolConcurrency).
  GTEST_SKIP() << "the order of compression and removals says nothing under a sanitizer";
#endif
  // One removal for every blocking thread the server has (one a core), and so
  // for every thread of a pool shared by both kinds of work.
  const int trees = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int files = 200000 / trees;
  std::string text;
  while (text.size() < (5u << 18)) text += "line " + std::to_string(text.size()) + " of big.txt\n";
  ASSERT_TRUE(Root().WriteFile("big.txt", text));  // over 1 MiB: compressed on the pool
  for (int t = 0; t < trees; ++t) {
    ASSERT_TRUE(makeTree(Root().Path() + "/t" + std::to_string(t), files));
  }

  std::vector<Clock::time_point> removed(static_cast<std::size_t>(trees));
  std::vector<int> removalStatus(static_cast<std::size_t>(trees), 0);
  std::atomic<int> sent{0};
  std::vector<std::thread> removers;
  for (int t = 0; t < trees; ++t) {
    removers.emplace_back([&, t] {
      TestClient client;
      client.SetTimeoutMs(60000);
      Response resp;
      base::Error err = client.Connect(Port());
      if (!err) {
        err = client.Send("GET /t" + std::to_string(t) +
                          "/__delete__ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      }
      ++sent;
      if (!err) err = client.ReadResponse(resp);
      removed[static_cast<std::size_t>(t)] = Clock::now();
      removalStatus[static_cast<std::size_t>(t)] = err ? -1 : resp.status;
    });
  }
  while (sent < trees) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them reach the pool

  const Clock::time_point asked = Clock::now();
  Response resp;
  TestClient client;
  ASSERT_FALSE(client.Connect(Port()));
  ASSERT_FALSE(
      client.RoundTrip("GET /big.txt HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n", resp));
  const Clock::time_point compressed = Clock::now();
  EXPECT_EQ(resp.header.Get("Content-Encoding"), "gzip");
  std::string plain;
  EXPECT_FALSE(gziphttp::testutil::Gunzip(resp.body, plain));
  EXPECT_EQ(plain, text);
  for (std::thread& r : removers) r.join();

  for (int status : removalStatus) EXPECT_EQ(status, 303);
  const Clock::time_point firstRemoved = *std::min_element(removed.begin(), removed.end());
  auto ms = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - asked).count();
  };
  // The order is what counts, not how long either took.
  EXPECT_LT(compressed, firstRemoved)
      << "the gzip answer took " << ms(compressed) << " ms; the first of " << trees
      << " removals of " << files << " files was done after " << ms(firstRemoved) << " ms";
  std::printf("the gzip answer in %lld ms; the first of %d removals of %d files done in %lld ms\n",
              static_cast<long long>(ms(compressed)), trees, files,
              static_cast<long long>(ms(firstRemoved)));
}

}  // namespace
}  // namespace tallowbin::e2e
