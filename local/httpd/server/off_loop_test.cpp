/*
 * Runs handlers in a live test server and checks from a client, through the response body, how
 * work handed off the serving loop behaves. RunOffLoop runs one piece of work and returns once it
 * has finished, so handlers can read what it wrote through captured references. Start and Wait
 * split that in two for several jobs at once. One case needs no server and calls RunOffLoop on a
 * bare Request.
 */
#include "httpd/core/off_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "httpd/testing/test_client.h"
#include "httpd/testing/test_server.h"

namespace httpd {
namespace {

using testutil::Response;
using testutil::TestClient;
using testutil::TestServer;

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// With a single serving loop, a request that waits for work off the loop must
// leave that loop free for the request that lets the work finish.
TEST(OffLoop, WaitingRequestLeavesItsLoopFree) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        // Only the exact path "/open" sets the promise, as a second set_value would throw. The
        // later "/open2" takes the other branch, finds the future ready and returns at once.
        if (r.path == "/open") {
          gate.set_value();
          w.Write("opened");
          return;
        }
        bool inTime = false;
        base::Error err = RunOffLoop(r, [&] {
          // The limit turns a blocked loop into a "timed out" body after five seconds instead of a
          // hung test.
          inTime = opened.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        });
        w.Write(err ? err.Text() : inTime ? "done after open" : "timed out");
      },
      1);
  ASSERT_FALSE(srv.Error()) << srv.Error().Text();

  TestClient waiting, opener;
  ASSERT_FALSE(waiting.Connect(srv.Port()));
  ASSERT_FALSE(waiting.Send(get("/wait")));
  // If "/open" were served first, the wait would find the gate already open and the test would
  // pass without proving anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the pool
  ASSERT_FALSE(opener.Connect(srv.Port()));
  Response opened1, done;
  ASSERT_FALSE(opener.RoundTrip(get("/open"), opened1));
  EXPECT_EQ(opened1.body, "opened");
  ASSERT_FALSE(waiting.ReadResponse(done));
  EXPECT_EQ(done.body, "done after open");
  // The connection goes on serving after its wait.
  ASSERT_FALSE(waiting.RoundTrip(get("/open2"), done));
}

TEST(OffLoop, WorkRunsElsewhereAndItsExceptionIsAnError) {
  std::thread::id loopThread, workThread;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    loopThread = std::this_thread::get_id();
    base::Error err = RunOffLoop(r, [&] {
      workThread = std::this_thread::get_id();
      if (r.path == "/throw") throw std::runtime_error("disk on fire");
    });
    w.Write(err ? err.Text() : "ok");
  });
  ASSERT_FALSE(srv.Error()) << srv.Error().Text();
  Response resp;
  ASSERT_FALSE(testutil::Get(srv.Port(), "/fine", resp));
  EXPECT_EQ(resp.body, "ok");
  EXPECT_NE(loopThread, workThread);
  ASSERT_FALSE(testutil::Get(srv.Port(), "/throw", resp));
  EXPECT_EQ(resp.body, "off-loop work failed: disk on fire");
}

TEST(OffLoop, RequestWithoutConnectionRunsWorkInPlace) {
  Request r;  // made by hand: no loop, no pool
  std::thread::id ran;
  EXPECT_FALSE(RunOffLoop(r, [&] { ran = std::this_thread::get_id(); }));
  EXPECT_EQ(ran, std::this_thread::get_id());
  // An int is not a std::exception, so there is no what() text to report and the error carries a
  // fixed one.
  base::Error err = RunOffLoop(r, [] { throw 42; });
  EXPECT_EQ(err.Text(), "off-loop work failed: unknown exception");
}

// Jobs started together all finish, whichever is waited for first.
TEST(OffLoop, SeveralJobsWaitedOutOfOrder) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::vector<std::shared_ptr<int>> results;
    std::vector<OffLoop::JobPtr> jobs;
    for (int i = 0; i < 16; ++i) {
      auto out = std::make_shared<int>(0);
      results.push_back(out);
      jobs.push_back(r.offLoop->Start(
          [out, i] {
            // The delays make jobs end out of start order: job 0 sleeps 1 ms, job 1 none, job 2 4
            // ms.
            std::this_thread::sleep_for(std::chrono::milliseconds((16 - i) % 5));
            *out = i * i;
          },
          Lane::kBlocking));
    }
    int sum = 0;
    for (int i = 15; i >= 0; --i) {
      EXPECT_FALSE(r.offLoop->Wait(*jobs[i]));
      EXPECT_TRUE(jobs[i]->Done());
      sum += *results[i];
    }
    w.Write(std::to_string(sum));
  });
  ASSERT_FALSE(srv.Error()) << srv.Error().Text();
  Response resp;
  ASSERT_FALSE(testutil::Get(srv.Port(), "/", resp));
  // The sum of the squares from 0 to 15: 15 * 16 * 31 / 6 = 1240.
  EXPECT_EQ(resp.body, "1240");
}

}  // namespace
}  // namespace httpd
