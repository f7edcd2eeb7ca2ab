#include "httpd/server/connection.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "httpd/server/idle_registry.h"
#include "httpd/server/memory_budget.h"
#include "httpd/server/server.h"
#include "httpd/testing/fake_socket.h"
#include "httpd/testing/test_client.h"

namespace {

using httpd::testutil::FakeSocket;
using httpd::testutil::SocketFaults;
using Closed = FakeSocket::Closed;

// EchoHandler answers each request with what it read of it. A body that
// fails to arrive gets a 400, as an upload's does; /big gets 200 KB.
httpd::Handler EchoHandler(std::vector<std::string>& seen) {
  return [&seen](httpd::ResponseWriter& w, httpd::Request& req) {
    std::string body;
    char piece[7];
    for (;;) {
      httpd::ReadResult r = req.body->Read(piece);
      if (r.err) {
        seen.push_back(req.method + " " + req.path + " failed");
        w.WriteHeader(400);
        w.Write("broken body\n");
        return;
      }
      if (r.n == 0) break;
      body.append(piece, r.n);
    }
    seen.push_back(req.method + " " + req.path + " " + body);
    w.Header().Set("Content-Type", "text/plain");
    if (req.path == "/big") {
      const std::string block(4096, 'b');
      for (int i = 0; i < 50; ++i) w.Write(block);
      return;
    }
    w.Write(req.method + " " + req.path + " body=" + body + "\n");
  };
}

// Outcome is how one connection over a FakeSocket went.
struct Outcome {
  std::string sent;  // with the Date field's value replaced by "X"
  std::size_t sentBytes = 0;
  std::vector<std::string> seen;
  Closed closed = Closed::kNo;
  std::size_t read = 0;  // input bytes read
  int waits = 0;
  int stalls = 0;
  int sendsAfterFailure = 0;
  bool released = false;  // nothing holds the connection any more
  std::size_t held = 0;   // what the three budgets count, together
};

// Harness runs one connection over a FakeSocket on a loop of its own.
class Harness {
 public:
  Harness(const std::string& input, SocketFaults faults)
      : registry_({&ioc_}), sock_(std::move(faults), input) {
    auto c = httpd::MakeConnection(httpd::testutil::FakeConnStream(sock_, ioc_.get_executor()),
                                   handler_, "127.0.0.1:1", budgets_, nullptr, &registry_.At(0));
    conn_ = c;
    c->Start();
  }

  // Run runs the loop until it has nothing more to do.
  void Run() {
    ioc_.restart();
    ioc_.run();
  }

  Outcome Result() {
    Outcome o;
    o.sent = std::regex_replace(sock_.Sent(), std::regex("Date: [^\r]*"), "Date: X");
    o.sentBytes = sock_.Sent().size();
    o.seen = seen_;
    o.closed = sock_.HowClosed();
    o.read = sock_.Read();
    o.waits = sock_.Waits();
    o.stalls = sock_.Stalls();
    o.sendsAfterFailure = sock_.SendsAfterFailure();
    o.released = conn_.expired();
    o.held = budgets_.heads.Held() + budgets_.uploads.Held() + budgets_.responses.Held();
    return o;
  }

  httpd::IdleRegistry::Loop& Idle() { return registry_.At(0); }

 private:
  boost::asio::io_context ioc_{1};
  httpd::IdleRegistry registry_;
  httpd::ServerBudgets budgets_;
  std::vector<std::string> seen_;
  httpd::Handler handler_ = EchoHandler(seen_);
  FakeSocket sock_;  // last: an idle wait it keeps holds the connection
  std::weak_ptr<httpd::Connection> conn_;
};

Outcome Serve(const std::string& input, SocketFaults faults = {}) {
  Harness h(input, std::move(faults));
  h.Run();
  return h.Result();
}

int Answers(const std::string& sent) {
  int n = 0;
  for (std::size_t at = sent.find("HTTP/1."); at != std::string::npos;
       at = sent.find("HTTP/1.", at + 1)) {
    ++n;
  }
  return n;
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kPost = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world";
const std::string kChunked =
    "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n";

struct Case {
  const char* name;
  std::string input;
  int answers;  // whole answers expected
};

const std::vector<Case>& Requests() {
  static const std::vector<Case> cases = {
      {"get", kGet, 1},
      {"head", "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n", 1},
      {"content-length body", kPost, 1},
      {"chunked body", kChunked, 1},
      {"pipelined three", kGet + kPost + kChunked, 3},
      {"close asked", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + kGet, 1},
      {"http/1.0", "GET /a HTTP/1.0\r\n\r\n", 1},
      {"expect continue",
       "POST /b HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok", 2},
      {"get with a body", "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + kGet, 2},
  };
  return cases;
}

// Whole, the connection reads each request as it comes and ends at the end
// of input, releasing all it held.
void ExpectServedWhole(const Outcome& o, const Case& c) {
  EXPECT_EQ(Answers(o.sent), c.answers) << o.sent;
  EXPECT_EQ(o.sent.find("HTTP/1.1 4"), std::string::npos) << o.sent;
  EXPECT_NE(o.closed, Closed::kNo);
  EXPECT_TRUE(o.released);
  EXPECT_EQ(o.held, 0u);
  EXPECT_EQ(o.sendsAfterFailure, 0);
}

TEST(ConnectionFaults, InputOneByteAtATimeIsServedAsWhole) {
  for (const Case& c : Requests()) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Serve(c.input);
    ExpectServedWhole(whole, c);
    // Every byte comes after a would-block and a wait for readiness.
    const Outcome bytes = Serve(c.input, {.recvBusy = true, .maxRecv = 1});
    EXPECT_EQ(bytes.sent, whole.sent);
    EXPECT_EQ(bytes.seen, whole.seen);
    EXPECT_NE(bytes.closed, Closed::kNo);
    EXPECT_TRUE(bytes.released);
    EXPECT_EQ(bytes.held, 0u);
    EXPECT_GE(bytes.waits, static_cast<int>(bytes.read) - 2);
    EXPECT_EQ(bytes.stalls, 0);
  }
}

TEST(ConnectionFaults, PipelinedPairSplitAtEveryByteIsServedAsWhole) {
  const Case pair{"pair", kPost + kChunked, 2};
  const Outcome whole = Serve(pair.input);
  ExpectServedWhole(whole, pair);
  for (std::size_t at = 1; at < pair.input.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    const Outcome split = Serve(pair.input, {.recvBusy = true, .pieces = {at}});
    EXPECT_EQ(split.sent, whole.sent);
    EXPECT_EQ(split.seen, whole.seen);
    EXPECT_TRUE(split.released);
    EXPECT_EQ(split.held, 0u);
  }
}

// A reset ends the connection at once: no answer to the gone peer, no send
// tried after the failure, nothing of the budgets left held.
TEST(ConnectionFaults, ResetEndsTheConnectionCleanly) {
  const std::string big = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n" + kGet;
  struct ResetCase {
    const char* name;
    std::string input;
    SocketFaults faults;
    std::size_t sentBytes;  // that got through before the reset
    std::vector<std::string> seen;
  };
  const std::size_t postHead = kPost.find("hello");
  const std::size_t chunkLine = kChunked.find("6\r\n");
  const std::vector<ResetCase> cases = {
      {"mid-head", kGet, {.resetAt = 20}, 0, {}},
      {"mid-head, in pieces", kGet, {.recvBusy = true, .maxRecv = 3, .resetAt = 20}, 0, {}},
      {"mid content-length body", kPost, {.resetAt = postHead + 4}, 0, {"POST /b failed"}},
      {"mid content-length body, in pieces",
       kPost,
       {.recvBusy = true, .maxRecv = 2, .resetAt = postHead + 4},
       0,
       {"POST /b failed"}},
      {"mid chunk data", kChunked, {.resetAt = chunkLine - 4}, 0, {"POST /c failed"}},
      {"mid chunk-size line, in pieces",
       kChunked,
       {.recvBusy = true, .maxRecv = 1, .resetAt = chunkLine + 1},
       0,
       {"POST /c failed"}},
      {"mid answer", big, {.sendErr = ECONNRESET, .sendOk = 50000}, 50000, {"GET /big "}},
      {"mid answer, busy",
       big,
       {.busy = true, .maxSend = 1000, .sendErr = ECONNRESET, .sendOk = 50000},
       50000,
       {"GET /big "}},
  };
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Serve(c.input, c.faults);
    EXPECT_EQ(o.sentBytes, c.sentBytes);
    EXPECT_EQ(o.seen, c.seen);
    EXPECT_EQ(o.sendsAfterFailure, 0);
    EXPECT_NE(o.closed, Closed::kNo);
    EXPECT_TRUE(o.released);
    EXPECT_EQ(o.held, 0u);
  }
}

TEST(ConnectionFaults, EndOfInputMidRequest) {
  // Mid-head there is nothing to answer.
  for (std::size_t at : {std::size_t{1}, std::size_t{5}, kGet.size() - 1}) {
    SCOPED_TRACE("head cut at " + std::to_string(at));
    const Outcome o = Serve(kGet.substr(0, at), {.recvBusy = true, .maxRecv = 2});
    EXPECT_EQ(o.sent, "");
    EXPECT_TRUE(o.seen.empty());
    EXPECT_NE(o.closed, Closed::kNo);
    EXPECT_TRUE(o.released);
    EXPECT_EQ(o.held, 0u);
  }
  // Mid-body the client only stopped sending: it gets the handler's answer,
  // and the connection closes.
  for (const std::string& req : {kPost, kChunked}) {
    const Outcome o = Serve(req.substr(0, req.size() - 3), {.recvBusy = true, .maxRecv = 2});
    EXPECT_EQ(Answers(o.sent), 1) << o.sent;
    EXPECT_EQ(o.sent.rfind("HTTP/1.1 400 ", 0), 0u) << o.sent;
    EXPECT_NE(o.closed, Closed::kNo);
    EXPECT_TRUE(o.released);
    EXPECT_EQ(o.held, 0u);
  }
}

TEST(ConnectionFaults, HeadOverTheLimitGets431AndCloses) {
  const std::string head =
      "GET /a HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(1100 * 1024, 'a') + "\r\n\r\n";
  for (const SocketFaults& f : {SocketFaults{}, SocketFaults{.recvBusy = true, .maxRecv = 4096}}) {
    SCOPED_TRACE(f.recvBusy ? "in pieces" : "whole");
    const Outcome o = Serve(head + kGet, f);
    EXPECT_EQ(Answers(o.sent), 1) << o.sent.substr(0, 200);
    EXPECT_EQ(o.sent.rfind("HTTP/1.1 431 ", 0), 0u) << o.sent.substr(0, 200);
    EXPECT_TRUE(o.seen.empty());
    // The rest of the head may still be coming.
    EXPECT_EQ(o.closed, Closed::kLingering);
    EXPECT_TRUE(o.released);
    EXPECT_EQ(o.held, 0u);
  }
}

TEST(ConnectionFaults, CancelWhileWaitingForTheNextRequestEndsTheConnection) {
  Harness h(kGet, {.recvBusy = true, .maxRecv = 4, .holdOpen = true});
  h.Run();
  Outcome idle = h.Result();
  EXPECT_EQ(Answers(idle.sent), 1) << idle.sent;
  EXPECT_EQ(idle.closed, Closed::kNo);
  EXPECT_FALSE(idle.released);
  EXPECT_EQ(idle.held, 0u);
  EXPECT_EQ(h.Idle().Size(), 1u);

  // Descriptors run short: the idle connection is closed, and its wait ends.
  EXPECT_EQ(h.Idle().CloseOldest(EMFILE), 1u);
  h.Run();
  Outcome closed = h.Result();
  EXPECT_EQ(closed.sent, idle.sent);
  EXPECT_EQ(closed.closed, Closed::kAtOnce);
  EXPECT_TRUE(closed.released);
  EXPECT_EQ(h.Idle().Size(), 0u);
}

// A server stopped while a handler waits for its body destroys that
// coroutine: its stack must unwind through the handler and the loop, and
// the loop must not go on serving from it. Not under AddressSanitizer: the
// unwinding starts on the coroutine's stack from a switch that ASan is not
// told of (Boost.Context's default back end), and ASan takes that for an
// overflow; the release build runs it.
#if !defined(__SANITIZE_ADDRESS__)
TEST(ConnectionShutdown, StopWhileAHandlerWaitsUnwindsIt) {
  std::atomic<bool> waiting{false};
  std::atomic<bool> unwound{false};
  std::atomic<bool> returned{false};
  {
    httpd::Server s([&](httpd::ResponseWriter&, httpd::Request& req) {
      struct Unwound {
        std::atomic<bool>& flag;
        ~Unwound() { flag = true; }
      } guard{unwound};
      char b[16];
      req.body->Read(b);  // the 3 bytes sent
      waiting = true;
      req.body->Read(b);  // the rest, which never comes
      returned = true;
    });
    ASSERT_FALSE(s.Listen("127.0.0.1:"));
    std::thread t([&] { s.Serve(1); });
    httpd::testutil::TestClient c;
    ASSERT_FALSE(c.Connect(s.Port()));
    ASSERT_FALSE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    for (int i = 0; i < 1000 && !waiting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waiting);
    s.Stop();
    t.join();
  }
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(returned);
}
#endif

}  // namespace
