// The file server on a serving loop: calls for a file on a shared file system
// leave the loop, so a hung mount stalls only the requests that touch it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "httpd/static/file_server.h"
#include "httpd/testing/temp_dir.h"
#include "httpd/testing/test_client.h"
#include "httpd/testing/test_server.h"

namespace httpd {
namespace {

using testutil::Response;
using testutil::TestClient;

// Gate holds the calls for a hung mount until it is opened (at most ten
// seconds, so that a failing test still ends).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void Pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
  bool AwaitWaiting() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return waiting > 0; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A local directory stands in for a mount whose server stopped answering:
// every call for a path under "slow" waits at the gate. One loop serves
// every connection, so a call that blocked it would stall them all.
TEST(FileServerLane, AHungMountStallsOnlyTheRequestsThatTouchIt) {
  testutil::TempDir root;
  ASSERT_TRUE(root.Ok());
  ASSERT_TRUE(root.MakeDir("slow"));
  ASSERT_TRUE(root.WriteFile("slow/f.txt", "slow"));
  ASSERT_TRUE(root.MakeDir("fast"));
  ASSERT_TRUE(root.WriteFile("fast/f.txt", "fast"));

  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/slow/f.txt", 200, "slow"},
      {"/slow", 301, ""},
      {"/slow/", 200, "<pre>\n<a href=\"f.txt\">f.txt</a>\n</pre>\n"},
  };
  for (const Case& c : cases) {
    auto gate = std::make_shared<Gate>();
    FileServerOptions options;
    options.shared = [](std::string_view path) { return path.find("/slow") != path.npos; };
    options.beforeSharedCall = [gate](std::string_view) { gate->Pass(); };
    testutil::TestServer srv(FileServer(root.Path(), options), 1);
    ASSERT_FALSE(srv.Error());

    TestClient stalled;
    ASSERT_FALSE(stalled.Connect(srv.Port()));
    ASSERT_FALSE(stalled.Send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate->AwaitWaiting()) << c.target;

    // Meanwhile the loop answers what does not touch the mount.
    for (int i = 0; i < 3; ++i) {
      Response resp;
      TestClient other;
      other.SetTimeoutMs(2000);
      ASSERT_FALSE(other.Connect(srv.Port()));
      ASSERT_FALSE(other.RoundTrip("GET /fast/f.txt HTTP/1.1\r\nHost: x\r\n\r\n", resp))
          << c.target;
      EXPECT_EQ(resp.status, 200) << c.target;
      EXPECT_EQ(resp.body, "fast") << c.target;
    }

    gate->Open();
    Response resp;
    ASSERT_FALSE(stalled.ReadResponse(resp)) << c.target;
    EXPECT_EQ(resp.status, c.status) << c.target;
    EXPECT_EQ(resp.body, c.body) << c.target;
  }
}

}  // namespace
}  // namespace httpd
