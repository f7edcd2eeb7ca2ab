// Slow disk work of a request (an upload's flush to disk, a removal, a
// directory read) leaves the serving loop free for the other connections on it.
//
// The server has one serving loop and so a work pool of one thread a lane. A
// request to /__hold__ occupies the blocking lane's thread until the test lets
// it go; the slow request's work then waits behind it. Work done on the loop
// instead would be done, and answered, before the other connection's requests.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/core/off_loop.h"
#include "httpd/testing/test_client.h"
#include "httpd/testing/test_server.h"
#include "tallowbin/handler.h"
#include "tallowbin/served_root_test_util.h"

namespace tallowbin {
namespace {

using httpd::testutil::Response;
using httpd::testutil::TestClient;
using httpd::testutil::TestServer;

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string uploadRequest(const std::string& name, const std::string& content) {
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           name + "\"\r\n\r\n" + content + "\r\n--b--\r\n";
  return "POST /__upload__ HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
         "boundary=b\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Gate holds the blocking lane's only thread from the moment a request to /__hold__
// reaches it until Open.
class Gate {
 public:
  void Hold() {
    held_.set_value();
    opened_.wait();
  }
  bool WaitHeld() {
    return heldFuture_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  void Open() {
    std::call_once(once_, [this] { open_.set_value(); });
  }

 private:
  std::promise<void> held_;
  std::future<void> heldFuture_ = held_.get_future();
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
  std::once_flag once_;
};

// OpenAtEnd opens the gate when it goes, before the server does, so that a
// failed assertion does not leave the server waiting for the pool for ever.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.Open(); }
};

// Answers keeps the order in which requests were answered.
class Answers {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(what));
  }
  std::vector<std::string> List() {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

httpd::Handler probed(httpd::Handler inner, Gate& gate, Answers& answers) {
  return [inner = std::move(inner), &gate, &answers](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.path == "/__hold__") {
      base::Error err = httpd::RunOffLoop(r, [&gate] { gate.Hold(); });
      answers.Add(err ? err.Text() : "released");
      w.Write("released");
      return;
    }
    if (r.path == "/__flush__") {
      // Queued behind every job before it on the blocking lane's one thread.
      httpd::RunOffLoop(r, [] {});
      w.Write("flushed");
      return;
    }
    inner(w, r);
    answers.Add(r.method + " " + r.path);
  };
}

// Slow is a server of one loop on a root, with the pool's thread held.
struct Slow {
  testing::ServedRoot root;
  Gate gate;
  Answers answers;
  std::unique_ptr<TestServer> srv;
  std::unique_ptr<OpenAtEnd> opener;
  TestClient holder;

  Slow() {
    root.Write("root/small.txt", "s");
    root.Mkdir("root/tree/sub");
    root.Write("root/tree/sub/f", "f");
    root.Write("root/tree/entry.txt", "e");
  }
  ~Slow() { opener.reset(); }

  void Start() {
    srv = std::make_unique<TestServer>(probed(handler(root.Root()), gate, answers), 1);
    opener.reset(new OpenAtEnd{gate});
    ASSERT_FALSE(srv->Error()) << srv->Error().Text();
    ASSERT_FALSE(holder.Connect(srv->Port()));
    ASSERT_FALSE(holder.Send(get("/__hold__")));
    ASSERT_TRUE(gate.WaitHeld());
  }

  // AnswerOthers has another connection answered a few times: the loop would
  // have taken up a request sent before them by then.
  void AnswerOthers() {
    TestClient other;
    ASSERT_FALSE(other.Connect(srv->Port()));
    for (int i = 0; i < 3; ++i) {
      Response resp;
      ASSERT_FALSE(other.RoundTrip(get("/small.txt"), resp));
      EXPECT_EQ(resp.body, "s");
    }
  }

  void Release() {
    gate.Open();
    Response resp;
    ASSERT_FALSE(holder.ReadResponse(resp));
    EXPECT_EQ(resp.body, "released");
  }
};

TEST(OffLoopWork, OtherConnectionsAreAnsweredWhileSlowWorkWaits) {
  struct Case {
    const char* what;
    std::string request;
    std::string answered;  // as Answers records it
    int status;
    std::function<bool(const testing::ServedRoot&)> done;
  };
  const std::vector<Case> cases = {
      {"an upload's flush to disk", uploadRequest("new.txt", "content"), "POST /__upload__", 303,
       [](const testing::ServedRoot& root) { return root.Read("root/new.txt") == "content"; }},
      {"the removal of a tree", get("/tree/__delete__"), "GET /tree/__delete__", 303,
       [](const testing::ServedRoot& root) { return !root.Has("root/tree"); }},
      {"the read of a directory for its page", get("/tree/"), "GET /tree/", 200,
       [](const testing::ServedRoot&) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Slow s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    TestClient slow;
    ASSERT_FALSE(slow.Connect(s.srv->Port()));
    ASSERT_FALSE(slow.Send(c.request));
    ASSERT_NO_FATAL_FAILURE(s.AnswerOthers());
    const std::vector<std::string> small(3, "GET /small.txt");
    EXPECT_EQ(s.answers.List(), small);
    if (c.status == 303) {
      EXPECT_FALSE(c.done(s.root));
    }

    ASSERT_NO_FATAL_FAILURE(s.Release());
    Response resp;
    ASSERT_FALSE(slow.ReadResponse(resp));
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 200) {
      EXPECT_NE(resp.body.find("entry.txt"), std::string::npos);
    }
    EXPECT_TRUE(c.done(s.root));
    std::vector<std::string> order = small;
    order.push_back("released");
    order.push_back(c.answered);
    EXPECT_EQ(s.answers.List(), order);
  }
}

// A client that goes away while its removal waits costs nothing: the removal
// is done, the task ends, and the loop goes on serving.
TEST(OffLoopWork, ClientGoneWhileItsRemovalWaits) {
  Slow s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  {
    TestClient slow;
    ASSERT_FALSE(slow.Connect(s.srv->Port()));
    ASSERT_FALSE(slow.Send(get("/tree/__delete__")));
    ASSERT_NO_FATAL_FAILURE(s.AnswerOthers());
  }
  ASSERT_NO_FATAL_FAILURE(s.Release());
  Response resp;
  ASSERT_FALSE(httpd::testutil::Get(s.srv->Port(), "/__flush__", resp));
  EXPECT_EQ(resp.body, "flushed");
  EXPECT_FALSE(s.root.Has("root/tree"));
  ASSERT_NO_FATAL_FAILURE(s.AnswerOthers());
}

}  // namespace
}  // namespace tallowbin
