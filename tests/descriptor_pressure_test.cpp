// The real binary with few descriptors: connections that sit idle must not
// lock new clients out, and the ones closed to make room are idle ones.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/testing/multipart_body.h"
#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::Response;
using httpd::testutil::TestClient;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBoundary = "pressureBoundary";

// The server's limit: 256, or more where its threads alone (an event set,
// a wake-up, a timer and a listener each) would take most of that.
int DescriptorLimit() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(256, 8 * cores + 64);
}

std::string UploadHead(const std::string& target, std::size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " +
         httpd::testutil::FormContentType(kBoundary) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string Upload(const std::string& target, const std::string& name, const std::string& data) {
  const std::string body = httpd::testutil::FormBody(kBoundary, name, data);
  return UploadHead(target, body.size()) + body;
}

class DescriptorPressureTest : public ServerTest {
 protected:
  DescriptorPressureTest() { openFiles_ = DescriptorLimit(); }
};

TEST_F(DescriptorPressureTest, IdleConnectionsMakeRoomForNewClients) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime fails without descriptors of its own";
  ASSERT_TRUE(Root().WriteFile("f.txt", "the file\n"));
  ASSERT_TRUE(Root().MakeDir("up"));

  // Connections begun before the descriptors run out, older than any idle
  // one: one in the middle of a head and one in the middle of an upload's
  // body.
  TestClient halfHead, halfBody;
  ASSERT_FALSE(halfHead.Connect(Port()));
  ASSERT_FALSE(halfHead.Send("GET /f.txt HTTP/1.1\r\nHost: x\r\n"));
  const std::string upload = Upload("/up/__upload__", "early.bin", std::string(100000, 'e'));
  ASSERT_FALSE(halfBody.Connect(Port()));
  ASSERT_FALSE(halfBody.Send(upload.substr(0, upload.size() / 2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // More connections than the server has descriptors for, all of them idle.
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < DescriptorLimit() + 44; ++i) {
    idle.push_back(std::make_unique<TestClient>());
    ASSERT_FALSE(idle.back()->Connect(Port())) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // A new client is answered at once, and a new upload is stored.
  const auto start = Clock::now();
  TestClient fresh;
  fresh.SetTimeoutMs(3000);
  Response res;
  ASSERT_FALSE(fresh.Connect(Port()));
  base::Error err =
      fresh.RoundTrip("GET /f.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", res);
  ASSERT_FALSE(err) << err.Text() << "\n" << Server().Stderr();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "the file\n");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

  // The requests in progress were left alone and end well.
  halfHead.SetTimeoutMs(3000);
  ASSERT_FALSE(halfHead.RoundTrip("Connection: close\r\n\r\n", res));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "the file\n");
  halfBody.SetTimeoutMs(3000);
  ASSERT_FALSE(halfBody.RoundTrip(upload.substr(upload.size() / 2), res));
  EXPECT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(Root().ReadFile("up/early.bin"), std::string(100000, 'e'));

  TestClient uploader;
  uploader.SetTimeoutMs(3000);
  ASSERT_FALSE(uploader.Connect(Port()));
  ASSERT_FALSE(uploader.RoundTrip(Upload("/up/__upload__", "new.txt", "new"), res));
  EXPECT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(Root().ReadFile("up/new.txt"), "new");

  // Idle connections went to make room, at least as many as did not fit;
  // the closing was logged, not once per connection.
  std::size_t closed = 0;
  for (auto& c : idle) {
    c->SetTimeoutMs(1);
    if (c->ServerClosed()) ++closed;
  }
  EXPECT_GE(closed, 44u);
  Process& server = Server();
  ASSERT_FALSE(server.WaitForStderr(" idle connections, the longest idle first\n", 1000));
  const std::string& log = server.Stderr();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("http: too many open files: closed ", at)) != log.npos;
       ++at) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u) << log;
  EXPECT_EQ(log.find("Accept error"), std::string::npos) << log;
}

}  // namespace
}  // namespace tallowbin::e2e
