/*
 * Runs servers in the test process and talks to them through clients that send raw request bytes,
 * then checks the parsed answers, the framing and whether the connection stays open. Handlers run
 * on the server's threads, so what they leave for a test is read after an answer or through an
 * atomic or a mutex, and it is declared before the server so that it outlives it. Tests about
 * buffers that connections share run a single loop, so that those connections meet in the same
 * per-thread state. Later tests call Serve on a thread of their own, shut down a listening socket,
 * or use up the process's descriptors, which server and clients share.
 */
#include "httpd/server/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "httpd/core/off_loop.h"
#include "httpd/server/conn_writer.h"
#include "httpd/server/idle_registry.h"
#include "httpd/testing/test_client.h"
#include "httpd/testing/test_server.h"

namespace httpd {
namespace {

using testutil::Response;
using testutil::TestClient;
using testutil::TestServer;

// The target goes in as it stands, so callers can pass broken escapes such as "/a%zz". The extra
// part must be whole header lines, each with its own CRLF, because the CRLF added last is the
// blank line that ends the head.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Echo answers with what the server made of the request.
void Echo(ResponseWriter& w, Request& r) {
  // The body is collected in pieces of at most 1000 bytes, so a 200000-byte body takes at least
  // 200 reads and crosses many buffer boundaries. A read of 0 bytes without an error is the end.
  std::string body;
  char buf[1000];
  for (;;) {
    ReadResult got = r.body->Read(buf);
    if (got.err) {
      // The error text replaces what was read so far, so a body that broke off midway can't pass
      // for a shorter complete one.
      body = "read error: " + got.err.Text();
      break;
    }
    if (got.n == 0) break;
    body.append(buf, got.n);
  }
  // The headers must be set before Write, which fixes them. The explicit type also keeps the
  // echoed bytes from being sniffed.
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("X-Method", r.method);
  w.Header().Set("X-Path", r.path);
  w.Header().Set("X-Query", r.rawQuery);
  w.Header().Set("X-Host", r.host);
  w.Header().Set("X-Proto", std::to_string(r.protoMajor) + "." + std::to_string(r.protoMinor));
  w.Header().Set("X-Remote", r.remoteAddr);
  w.Header().Set("X-Target", r.target);
  w.Write(body);
}

// Checks which request fields are decoded and which stay as sent: the path is unescaped, while the
// query and the target keep their escapes.
TEST(Server, RequestFields) {
  TestServer srv(Echo);
  ASSERT_FALSE(srv.Error()) << srv.Error().Text();
  TestClient c;
  // An error converts to true when something failed, so ASSERT_FALSE on a client call means that
  // the call succeeded.
  ASSERT_FALSE(c.Connect(srv.Port()));
  Response res;
  ASSERT_FALSE(c.RoundTrip(
      "GET /a%20b/c%3Fd?x=1%202&y HTTP/1.1\r\nHost: example.org\r\nx-custom: 1\r\n\r\n", res));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("X-Method"), "GET");
  // The target is split at its first bare '?' before it is unescaped: "%3F" becomes a '?' inside
  // the path and doesn't start the query.
  EXPECT_EQ(res.header.Get("X-Path"), "/a b/c?d");
  EXPECT_EQ(res.header.Get("X-Query"), "x=1%202&y");
  EXPECT_EQ(res.header.Get("X-Host"), "example.org");
  EXPECT_EQ(res.header.Get("X-Proto"), "1.1");
  EXPECT_EQ(res.header.Get("X-Target"), "/a%20b/c%3Fd?x=1%202&y");
  // The client's port differs from run to run, so only the first 10 characters, the address and
  // its colon, are compared.
  EXPECT_EQ(res.header.Get("X-Remote").substr(0, 10), "127.0.0.1:");

  // With a full URL as the target, the host comes from the URL, port included, and the Host
  // field's "x" is ignored. The request also reuses the connection of the first one.
  ASSERT_FALSE(c.RoundTrip("GET http://other.example:81/p/q?z=9 HTTP/1.1\r\nHost: x\r\n\r\n", res));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("X-Path"), "/p/q");
  EXPECT_EQ(res.header.Get("X-Query"), "z=9");
  EXPECT_EQ(res.header.Get("X-Host"), "other.example:81");
}

// Field names match whatever their case, and a repeated field keeps one value for each line, in
// order. "br, deflate" stays one value: it isn't split at its comma.
TEST(Server, HeaderNamesCanonicalAndRepeated) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::string out;
    for (auto v : r.header.Values("Accept-Encoding")) out += std::string(v) + "|";
    w.Write(out);
  });
  TestClient c;
  ASSERT_FALSE(c.Connect(srv.Port()));
  Response res;
  ASSERT_FALSE(
      c.RoundTrip(Get("/", "accept-encoding: gzip\r\nACCEPT-ENCODING: br, deflate\r\n"), res));
  EXPECT_EQ(res.body, "gzip|br, deflate|");
}

// One request sent as raw bytes, and the status that must refuse it.
struct BadRequestCase {
  const char* desc;
  std::string raw;
  int want;
};

// Each case must be refused before a handler sees it, with an answer that announces the close and
// a connection that then does close.
TEST(Server, MalformedRequestsAreRefusedAndClosed) {
  // Atomic because the handler would count on a server thread while the test reads here.
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    ++calls;
    w.Write("x");
  });
  // The last case sends a field value of 1100 * 1024 = 1126400 bytes, more than the 1048576 of 1
  // MiB by itself, and so gets 431 where the others get 400.
  const BadRequestCase cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"invalid escape", Get("/a%zz"), 400},
      {"truncated escape", Get("/a%2"), 400},
      {"encoded NUL", Get("/a%00b"), 400},
      {"bad absolute url", "GET http://[bad/x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"content-length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      {"two content-lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"HTTP/0.9 version", "GET / HTTP/0.9\r\n\r\n", 400},
      {"header block over 1 MiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    // A new connection for each case, since a refusal ends the one it came on.
    TestClient c;
    ASSERT_FALSE(c.Connect(srv.Port()));
    Response res;
    base::Error err = c.RoundTrip(tc.raw, res);
    ASSERT_FALSE(err) << tc.desc << ": " << err.Text();
    EXPECT_EQ(res.status, tc.want) << tc.desc;
    EXPECT_EQ(res.header.Get("Connection"), "close") << tc.desc;
    EXPECT_TRUE(c.ServerClosed()) << tc.desc;
  }
  EXPECT_EQ(calls.load(), 0);
}

// Damaged requests: every one is answered or the connection closed, and the
// server keeps serving. The seed is fixed, so a failure repeats.
TEST(Server, SurvivesMutatedRequests) {
  TestServer srv(Echo, 4);
  const std::string seeds[] = {
      Get("/a/b?c=d", "Accept-Encoding: gzip\r\n"),
      "POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
      "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "GET http://h:1/x%20y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };
  // Bytes that mean something to a request parser: line ends, separators, escapes, digits of a
  // chunk size, a NUL and a byte outside ASCII. It is a char array and not a string literal, so
  // sizeof gives the 12 entries without a terminator.
  const char interesting[] = {'\0', '\r', '\n', ' ', ':', '%', '/', '?', '0', 'f', '\xff', ';'};
  unsigned state = 12345;
  auto next = [&] {
    // A linear congruential step; the unsigned arithmetic wraps at 32 bits, which is well defined.
    // The low bits of such a generator repeat after short periods, so the shift drops 8 of them
    // before callers take small remainders.
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int i = 0; i < 300; ++i) {
    std::string req = seeds[next() % std::size(seeds)];
    // One to four changes to each request: next() % 4 gives 0 to 3, plus one.
    for (unsigned m = next() % 4 + 1; m > 0; --m) {
      // The size can't reach 0 here, which the remainder relies on: at most four bytes are erased,
      // and each seed is far longer than that.
      std::size_t at = next() % req.size();
      // The three changes are to overwrite a byte, to drop one, and to insert one before the
      // chosen place. Dropping and inserting also make a declared length or a chunk size disagree
      // with the bytes that follow.
      switch (next() % 3) {
        case 0:
          req[at] = interesting[next() % sizeof interesting];
          break;
        case 1:
          req.erase(at, 1);
          break;
        default:
          req.insert(at, 1, interesting[next() % sizeof interesting]);
      }
    }
    TestClient c;
    c.SetTimeoutMs(2000);
    ASSERT_FALSE(c.Connect(srv.Port()));
    ASSERT_FALSE(c.Send(req));
    c.ShutdownWrite();
    std::string all;
    // A request cut short by the mutation may wait for bytes that never
    // come; the half-close ends it.
    EXPECT_FALSE(c.ReadUntilClose(all)) << i << ": " << req;
    // A close without an answer is allowed. If anything was sent, it has to begin as a status line
    // does, whose first 9 characters are compared.
    if (!all.empty()) {
      EXPECT_EQ(all.substr(0, 9), "HTTP/1.1 ") << i << ": " << req;
    }
  }
  // After the 300 damaged requests a sound one on a new connection must still be served.
  Response res;
  ASSERT_FALSE(testutil::Get(srv.Port(), "/still", res));
  EXPECT_EQ(res.header.Get("X-Path"), "/still");
}

// The end of input that comes right behind a request must close the
// connection after the answer, whenever it arrives: with the request, while
// the answer is made, while the work pool has the request, or on a connection
// that served requests before.
TEST(Server, EndOfInputBehindARequestClosesTheConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    // RunOffLoop suspends the request's task while the pool sleeps, so the end of input can arrive
    // when the request isn't on its loop.
    if (r.path == "/pool")
      RunOffLoop(r, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    w.Write("ok");
  });
  // Two paths, each with none or one request served before, make four combinations. Each is tried
  // 100 times because the moment at which the end of input arrives differs from run to run.
  for (std::string_view path : {"/now", "/pool"}) {
    for (int served : {0, 1}) {
      for (int i = 0; i < 100; ++i) {
        TestClient c;
        c.SetTimeoutMs(3000);
        ASSERT_FALSE(c.Connect(srv.Port()));
        for (int k = 0; k < served; ++k) {
          Response res;
          ASSERT_FALSE(c.RoundTrip(Get(path), res));
        }
        ASSERT_FALSE(c.Send(Get(path)));
        // Sent right behind the request, the half-close may reach the server together with the
        // request or shortly after it. The client can still read the answer.
        c.ShutdownWrite();
        std::string all;
        // A connection left open after its answer would fail here, as the read ends without an
        // error only once the server closes.
        ASSERT_FALSE(c.ReadUntilClose(all)) << path << " after " << served << ", try " << i;
        EXPECT_EQ(all.substr(0, 15), "HTTP/1.1 200 OK");
      }
    }
  }
}

// The tasks of one loop take turns with one set of request buffers: nothing
// of one request may show in the next connection's.
TEST(Server, NothingOfARequestShowsInTheNextConnections) {
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        // The answer lists what could leak from an earlier request: the method, path, query, HEAD
        // flag and field names.
        std::string seen = r.method + " " + r.path + " ?" + r.rawQuery + (r.head ? " head" : "");
        for (const auto& [name, value] : r.header.Fields()) seen += " " + name;
        if (r.path == "/first") w.Header().Set("X-First", "1");
        w.Write(seen);
      },
      1);
  const std::string first =
      "HEAD /first?q=1 HTTP/1.1\r\nHost: t\r\nX-Extra: 1\r\nIf-None-Match: \"x\"\r\n\r\n";
  // Three connections in turn leave a HEAD request with a query, extra fields and a response
  // header behind in the single loop's buffers before the checked connection comes.
  for (int i = 0; i < 3; ++i) {
    TestClient a;
    ASSERT_FALSE(a.Connect(srv.Port()));
    Response res;
    // The last argument tells the client that the answer to a HEAD has no body, whatever its
    // length field says.
    ASSERT_FALSE(a.RoundTrip(first, res, true));
    EXPECT_EQ(res.header.Get("X-First"), "1");
  }
  TestClient b;
  ASSERT_FALSE(b.Connect(srv.Port()));
  Response res;
  ASSERT_FALSE(b.RoundTrip(Get("/second"), res));
  // With nothing left over, the query after the '?' is empty, " head" is missing and Host is the
  // only field name.
  EXPECT_EQ(res.body, "GET /second ? Host");
  EXPECT_FALSE(res.header.Has("X-First"));
}

// "zz" is no hexadecimal chunk size. The fault lies in the body and not in the head, so the
// handler is called and meets it as a read error.
TEST(Server, BadChunkSizeFailsTheBodyRead) {
  std::string readErr;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    char buf[100];
    readErr = r.body->Read(buf).err.Text();
    w.Write("handler's answer");
  });
  TestClient c;
  ASSERT_FALSE(c.Connect(srv.Port()));
  Response res;
  ASSERT_FALSE(c.RoundTrip(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      res));
  EXPECT_FALSE(readErr.empty());
  EXPECT_EQ(res.status, 400);
  // Although the handler wrote an answer after the failed read, the client gets the server's own
  // 400 in its place, and the connection closes because the end of the broken body can't be found.
  EXPECT_EQ(res.body, "400 Bad Request");
  EXPECT_TRUE(c.ServerClosed());
}

// Writes `total` bytes of 'b' in pieces of `piece`.
Handler Writer(std::size_t total, std::size_t piece, std::string declared = "") {
  // The arguments are captured by copy, so the handler can outlive this call. A piece must be
  // greater than 0, or the loop wouldn't advance; with a total of 0 the handler doesn't call Write
  // at all.
  return [=](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/x-test");
    // An empty declared length leaves the choice of framing to the server.
    if (!declared.empty()) w.Header().Set("Content-Length", declared);
    std::string chunk(piece, 'b');
    for (std::size_t done = 0; done < total; done += piece) {
      // The last piece is cut to what remains: 300000 bytes in pieces of 7000 are 42 full writes
      // and one of 6000. The first failed write ends the loop.
      if (w.Write(std::string_view(chunk).substr(0, std::min(piece, total - done))).err) return;
    }
  };
}

// Checks how the end of a body is marked. A small body is held back until the handler returns, so
// its length is known and sent; a larger one has to start before its end is known, and is chunked
// for HTTP/1.1 or ended by closing for HTTP/1.0. A length that the handler declares is kept.
TEST(Server, Framing) {
  struct Case {
    const char* desc;
    Handler handler;
    std::string request;
    // Tells the client to expect no body; wantLen is then 0 even where a length is announced.
    bool head;
    std::size_t wantLen;
    std::string wantCL;  // "" for none
    bool wantChunked;
    bool wantClose;
  };
  const std::string get11 = Get("/");
  const std::string get10 = "GET / HTTP/1.0\r\n\r\n";
  const std::string get10ka = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  const std::string head11 = "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n";
  // 20000 bytes in 20 pieces still get a length, while 100000 bytes in a single write are chunked:
  // the size of the body decides, not the number of writes.
  const Case cases[] = {
      {"small body gets a length", Writer(5, 5), get11, false, 5, "5", false, false},
      {"empty body gets length 0", Writer(0, 1), get11, false, 0, "0", false, false},
      {"small body in pieces", Writer(20000, 1000), get11, false, 20000, "20000", false, false},
      {"large body is chunked", Writer(300000, 7000), get11, false, 300000, "", true, false},
      {"one large write is chunked", Writer(100000, 100000), get11, false, 100000, "", true, false},
      {"declared length is kept", Writer(300000, 7000, "300000"), get11, false, 300000, "300000",
       false, false},
      {"HTTP/1.0 large is close-delimited", Writer(300000, 7000), get10, false, 300000, "", false,
       true},
      {"HTTP/1.0 small closes without keep-alive", Writer(5, 5), get10, false, 5, "5", false, true},
      {"HTTP/1.0 keep-alive", Writer(5, 5), get10ka, false, 5, "5", false, false},
      // HEAD is framed as GET would be, without the body.
      {"HEAD small keeps the length", Writer(5, 5), head11, true, 0, "5", false, false},
      {"HEAD large is chunked", Writer(300000, 7000), head11, true, 0, "", true, false},
      {"HEAD declared", Writer(0, 1, "1234"), head11, true, 0, "1234", false, false},
      {"HEAD without body gets length 0", Writer(0, 1), head11, true, 0, "0", false, false},
      {"client asks to close", Writer(5, 5), Get("/", "Connection: close\r\n"), false, 5, "5",
       false, true},
  };
  TestServer srv([](ResponseWriter&, Request&) {});
  for (const Case& tc : cases) {
    // Each case has a handler of its own, and so a server of its own.
    TestServer s(tc.handler);
    TestClient c;
    ASSERT_FALSE(c.Connect(s.Port()));
    Response res;
    base::Error err = c.RoundTrip(tc.request, res, tc.head);
    ASSERT_FALSE(err) << tc.desc << ": " << err.Text();
    EXPECT_EQ(res.status, 200) << tc.desc;
    EXPECT_EQ(res.body.size(), tc.wantLen) << tc.desc;
    EXPECT_EQ(res.body, std::string(tc.wantLen, 'b')) << tc.desc;
    EXPECT_EQ(res.header.Get("Content-Length"), tc.wantCL) << tc.desc;
    EXPECT_EQ(res.header.Get("Transfer-Encoding") == "chunked", tc.wantChunked) << tc.desc;
    EXPECT_FALSE(res.header.Get("Date").empty()) << tc.desc;
    EXPECT_EQ(res.header.Get("Content-Type"), "application/x-test") << tc.desc;
    if (tc.wantClose) {
      // For a close-delimited body the client has already seen the close while it read the body;
      // otherwise the close is looked for now.
      EXPECT_TRUE(res.closeDelimited || c.ServerClosed()) << tc.desc;
    } else {
      // The connection serves another request.
      ASSERT_FALSE(c.RoundTrip(tc.request, res, tc.head)) << tc.desc;
      EXPECT_EQ(res.status, 200) << tc.desc;
    }
  }
}

// Answers with 204 or 304 have no body by the protocol, so they carry no framing fields and a
// Write after such a status fails without sending anything.
TEST(Server, StatusWithoutBody) {
  for (int code : {204, 304}) {
    std::string writeErr;
    TestServer srv([&](ResponseWriter& w, Request&) {
      w.WriteHeader(code);
      // The error is saved on the server's thread and compared only after the answer has arrived.
      writeErr = w.Write("not allowed").err.Text();
    });
    TestClient c;
    ASSERT_FALSE(c.Connect(srv.Port()));
    Response res;
    ASSERT_FALSE(c.RoundTrip(Get("/"), res));
    EXPECT_EQ(res.status, code);
    // Get gives an empty text for a field that is absent.
    EXPECT_EQ(res.header.Get("Content-Length"), "");
    EXPECT_FALSE(res.header.Has("Transfer-Encoding"));
    EXPECT_EQ(writeErr, "http: request method or response status code does not allow body");
    // Nothing stray follows: the next response parses.
    ASSERT_FALSE(c.RoundTrip(Get("/"), res));
    EXPECT_EQ(res.status, code);
  }
}

// The first WriteHeader or Write settles the status and the headers, and later changes to either
// have no effect. Body bytes can still follow.
TEST(Server, HeadersAreFixedWhenTheStatusIsSent) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Before", "1");
    // The two paths fix the headers in the two possible ways: by an explicit status, or by a first
    // Write, which implies 200.
    if (r.path == "/status") {
      w.WriteHeader(404);
      w.WriteHeader(500);  // ignored
    } else {
      w.Write("first ");
    }
    w.Header().Set("X-After", "1");
    w.WriteHeader(201);  // ignored
    w.Write("second");
  });
  Response res;
  ASSERT_FALSE(testutil::Get(srv.Port(), "/status", res));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.header.Get("X-Before"), "1");
  EXPECT_FALSE(res.header.Has("X-After"));
  // For this path only the last Write adds to the body; the 404 brings no text of its own.
  EXPECT_EQ(res.body, "second");
  ASSERT_FALSE(testutil::Get(srv.Port(), "/write", res));
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.header.Has("X-After"));
  EXPECT_EQ(res.body, "first second");
}

// Without this rule a value holding a line end could add a header of its own to the response.
TEST(Server, HeaderValuesCannotSplitTheResponse) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Evil", "a\r\nSet-Cookie: x=1");
    w.Write("ok");
  });
  Response res;
  ASSERT_FALSE(testutil::Get(srv.Port(), "/", res));
  // CR and LF each become a space, which gives the two spaces after the "a".
  EXPECT_EQ(res.header.Get("X-Evil"), "a  Set-Cookie: x=1");
  EXPECT_FALSE(res.header.Has("Set-Cookie"));
}

// An unset Content-Type is guessed from the bytes of the first Write only. A type that is already
// set is kept, and an encoded body gets none, since its bytes say nothing about what is inside.
TEST(Server, SniffsTheTypeOfTheFirstWrite) {
  struct Case {
    const char* desc;
    std::string preset;  // header to set first, "Name: value"
    std::string first;
    std::string want;
  };
  // The page head shows that leading white space is skipped. The binary text is built with its
  // length of 3, because its first byte is a NUL, which would otherwise end it at once.
  const Case cases[] = {
      {"html page head", "", "\n      <head>\n", "text/html; charset=utf-8"},
      {"plain text", "", "404 page not found\n", "text/plain; charset=utf-8"},
      {"binary", "", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"preset type kept", "Content-Type: text/x-mine", "<html>", "text/x-mine"},
      {"no sniffing of encoded bodies", "Content-Encoding: gzip", "\x1f\x8b\x08", ""},
  };
  for (const Case& tc : cases) {
    TestServer srv([&](ResponseWriter& w, Request&) {
      if (!tc.preset.empty()) {
        auto colon = tc.preset.find(':');
        // The value starts two characters behind the colon, past the space: in "Content-Type:
        // text/x-mine" the colon is at 12 and the value at 14.
        w.Header().Set(tc.preset.substr(0, colon), tc.preset.substr(colon + 2));
      }
      w.Write(tc.first);
      // If this write counted, the plain text and binary cases would come out as HTML.
      w.Write("<html> later bytes do not count");
    });
    Response res;
    ASSERT_FALSE(testutil::Get(srv.Port(), "/", res)) << tc.desc;
    EXPECT_EQ(res.header.Get("Content-Type"), tc.want) << tc.desc;
    EXPECT_EQ(res.body, tc.first + "<html> later bytes do not count") << tc.desc;
  }
}

TEST(Server, KeepAliveAndPipelining) {
  TestServer srv(Echo, 4);
  TestClient c;
  ASSERT_FALSE(c.Connect(srv.Port()));
  // Several requests in one packet, one with a body, answered in order.
  ASSERT_FALSE(c.Send(Get("/one") +
                      "POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
                      "POST /three HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
                      Get("/four")));
  // The expected path and body of each answer, in the order of the requests. The chunks "abc" and
  // "de" come out joined, without their size lines.
  const char* want[][2] = {{"/one", ""}, {"/two", "hello"}, {"/three", "abcde"}, {"/four", ""}};
  for (auto& wv : want) {
    Response res;
    ASSERT_FALSE(c.ReadResponse(res));
    EXPECT_EQ(res.header.Get("X-Path"), wv[0]);
    EXPECT_EQ(res.body, wv[1]);
  }
  // The same connection goes on serving after idling.
  for (int i = 0; i < 20; ++i) {
    Response res;
    ASSERT_FALSE(c.RoundTrip(Get("/again/" + std::to_string(i)), res));
    EXPECT_EQ(res.header.Get("X-Path"), "/again/" + std::to_string(i));
  }
}

TEST(Server, BodyArrivingSlowly) {
  TestServer srv(Echo);
  TestClient c;
  ASSERT_FALSE(c.Connect(srv.Port()));
  // The body of 10 bytes comes as 2, then 6, then 2. The pauses make it likely that the server
  // reads each part separately and has to wait in the middle of the body.
  ASSERT_FALSE(c.Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(c.Send("cdefgh"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Response res;
  // Sends the last two bytes and then reads the answer, which is complete only if the parts were
  // joined in order.
  ASSERT_FALSE(c.RoundTrip("ij", res));
  EXPECT_EQ(res.body, "abcdefghij");
}

// Body is n bytes that tell their own offsets, so that a piece lost, doubled
// or taken from another request shows where.
std::string Body(std::size_t n, char tag) {
  // Each block is 8 bytes: the tag, the block's offset in six hexadecimal digits and a newline.
  // Body(20, 'a') is "a000000", a newline, "a000008", a newline and "a000", the last block being
  // cut at 20.
  std::string b;
  for (std::size_t at = 0; b.size() < n; at += 8) {
    // Room for the 8 characters and the terminator that snprintf adds. Six digits hold offsets
    // below 16 MiB, which is the limit for n.
    char block[9];
    std::snprintf(block, sizeof block, "%c%06zx\n", tag, at);
    b.append(block, 8);
  }
  // Cuts the last block when n is no multiple of 8. For n = 0 the loop didn't run and the body is
  // empty.
  b.resize(n);
  return b;
}

// Cuts the body into chunks of at most piece bytes, which must be greater than 0, with each size
// in hexadecimal. 25000 bytes in pieces of 10000 give chunks of 2710, 2710 and 1388, then the
// closing "0". An empty body is only that closing chunk, as a size of 0 ends the body.
std::string Chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Builds the same request in either framing, so that tests can compare how a body fares with a
// declared length and in chunks of 10000 bytes.
std::string Post(std::string_view target, const std::string& body, bool chunked) {
  std::string head = "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  if (chunked) return head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, 10000);
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Server, BodiesOfEverySizeOverKeepAlive) {
  // Sizes about the receive buffer's (2 KiB) and the body reads' (64 KiB).
  const std::size_t sizes[] = {0,    1,     100,   2000,  2047,  2048,  2049,
                               5000, 65535, 65536, 65537, 70000, 200000};
  // One server reads each body to its end and the other leaves it unread, as the receive buffer is
  // treated differently in the two cases. Each has one loop.
  TestServer echo(Echo, 1);
  TestServer skip([](ResponseWriter& w, Request&) { w.Write("skipped"); }, 1);
  for (bool chunked : {false, true}) {
    // Client c talks to the echoing server and client d to the skipping one. Each keeps its
    // connection through all the sizes, so a byte too many or too few would spoil the next
    // request.
    TestClient c, d;
    ASSERT_FALSE(c.Connect(echo.Port()));
    ASSERT_FALSE(d.Connect(skip.Port()));
    std::string all;
    for (std::size_t n : sizes) {
      const std::string body = Body(n, 'a');
      const std::string req = Post("/" + std::to_string(n), body, chunked);
      // Collects the requests for the pipelined run below, where the end of one body and the head
      // of the next may arrive in the same read.
      all += req;
      Response res;
      ASSERT_FALSE(c.RoundTrip(req, res)) << n;
      EXPECT_EQ(res.body, body) << n << (chunked ? " chunked" : "");
      // An unread body is dropped up to its end, not into the next request.
      ASSERT_FALSE(d.RoundTrip(req, res)) << n;
      ASSERT_FALSE(d.RoundTrip(Get("/after"), res)) << n;
      EXPECT_EQ(res.status, 200) << n;
    }
    // The same requests pipelined in one go.
    ASSERT_FALSE(c.Send(all));
    for (std::size_t n : sizes) {
      Response res;
      ASSERT_FALSE(c.ReadResponse(res)) << n;
      EXPECT_EQ(res.header.Get("X-Path"), "/" + std::to_string(n));
      EXPECT_EQ(res.body, Body(n, 'a')) << n << (chunked ? " chunked pipelined" : " pipelined");
    }
  }
}

TEST(Server, BodiesInFlightTogetherKeepTheirBytes) {
  // One loop: its connections lend one another the buffers that bodies are
  // read into, and several bodies are half read at once.
  TestServer srv(Echo, 1);
  constexpr int kClients = 6;  // more than the loop keeps spare
  // From the second round on, the connections can meet buffers that the earlier round's bodies
  // have been in.
  for (int round = 0; round < 3; ++round) {
    TestClient c[kClients];
    std::string bodies[kClients];
    std::string reqs[kClients];
    for (int i = 0; i < kClients; ++i) {
      ASSERT_FALSE(c[i].Connect(srv.Port()));
      // Client i gets 100000 + 1000 * i bytes with the tag 'A' + i, so a piece from another
      // client's body shows by its letter and a misplaced one by its offset.
      bodies[i] = Body(100000 + 1000 * i, static_cast<char>('A' + i));
      // Clients 1, 3 and 5 send their bodies chunked, the others with a length, so both ways of
      // reading are under way together.
      reqs[i] = Post("/" + std::to_string(i), bodies[i], i % 2 == 1);
      ASSERT_FALSE(c[i].Send(std::string_view(reqs[i]).substr(0, reqs[i].size() / 2)));
    }
    // Gives the loop time to read the first halves, so that the six handlers wait in the middle of
    // their bodies while each holds a buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The second halves go out in the reverse order, so that the requests tend to finish in
    // another order than they began and the buffers change hands differently.
    for (int i = kClients - 1; i >= 0; --i) {
      ASSERT_FALSE(c[i].Send(std::string_view(reqs[i]).substr(reqs[i].size() / 2)));
    }
    for (int i = 0; i < kClients; ++i) {
      Response res;
      ASSERT_FALSE(c[i].ReadResponse(res)) << i;
      EXPECT_EQ(res.body, bodies[i]) << "client " << i << " round " << round;
    }
  }
}

TEST(Server, HeadsOfEverySizeKeepTheirFields) {
  // The handler answers with every field it was given, in order.
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        // The target and the fields are answered in the order received, so a lost, repeated or
        // reordered one changes the text.
        std::string all = r.target + "\n";
        for (const auto& [name, value] : r.header.Fields()) all += name + ": " + value + "\n";
        w.Write(all);
      },
      1);
  TestClient c;
  ASSERT_FALSE(c.Connect(srv.Port()));
  // From a head that fits the parser's arena to ones many times its size,
  // and back, on one connection: a small head after a large one must not
  // see any of its fields.
  for (int fields : {1, 10, 60, 300, 2, 300, 0}) {
    // The target grows with the number of fields: 300 of them give 2100 characters after the
    // slash, so the request line alone is long too.
    std::string target = "/" + std::string(static_cast<std::size_t>(fields) * 7, 't');
    std::string head = "GET " + target + " HTTP/1.1\r\n";
    // Host is sent first and so is expected first. With 0 fields it is the only one.
    std::string want = target + "\nHost: t\n";
    head += "Host: t\r\n";
    for (int i = 0; i < fields; ++i) {
      const std::string name = "X-F" + std::to_string(i);
      // The lengths run through 1, 31, 61 and so on up to 181, then start again, and the letter
      // changes with each field. The values of 300 fields come to 27210 bytes.
      const std::string value(static_cast<std::size_t>(i % 7) * 30 + 1,
                              static_cast<char>('a' + i % 26));
      head += name + ": " + value + "\r\n";
      want += name + ": " + value + "\n";
    }
    Response res;
    ASSERT_FALSE(c.RoundTrip(head + "\r\n", res)) << fields;
    EXPECT_EQ(res.body, want) << fields << " fields";
  }
}

// A client that sends Expect: 100-continue holds its body back until it is told to go on. The
// server does so only when the handler reads the body.
TEST(Server, ExpectContinue) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      Echo(w, r);
    } else {
      w.Write("not reading");
    }
  });
  {
    TestClient c;
    ASSERT_FALSE(c.Connect(srv.Port()));
    // Only the head is sent. The handler's first read has to bring about the 100, or both sides
    // would wait for each other.
    ASSERT_FALSE(c.Send(
        "PUT /read HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    Response res;
    ASSERT_FALSE(c.ReadResponse(res));
    EXPECT_EQ(res.status, 100);
    // Now the body goes out, and the final answer comes as a second response to the same request.
    ASSERT_FALSE(c.RoundTrip("data", res));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "data");
  }
  {
    // The handler answers without reading: no 100, and the connection
    // closes since the client may or may not send the body now.
    TestClient c;
    ASSERT_FALSE(c.Connect(srv.Port()));
    Response res;
    ASSERT_FALSE(c.RoundTrip(
        "PUT /skip HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n", res));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "not reading");
    EXPECT_TRUE(c.ServerClosed());
  }
}

// What becomes of a body that the handler ignores depends on its size: a short rest is read and
// dropped to keep the connection, a long one costs the connection.
TEST(Server, UnreadBodies) {
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ignored the body"); });
  {
    // A small unread body is skipped and the connection goes on.
    TestClient c;
    ASSERT_FALSE(c.Connect(srv.Port()));
    Response res;
    ASSERT_FALSE(c.RoundTrip(
        "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'),
        res));
    EXPECT_EQ(res.body, "ignored the body");
    // This works only if the 1000 body bytes were skipped exactly; otherwise the server would take
    // them for a request.
    ASSERT_FALSE(c.RoundTrip(Get("/"), res));
    EXPECT_EQ(res.status, 200);
  }
  {
    // A huge one is not read: the connection closes after the response.
    TestClient c;
    ASSERT_FALSE(c.Connect(srv.Port()));
    Response res;
    // 100000000 bytes are announced but only 1000 are sent, so a server that tried to skip the
    // body would wait for bytes that don't come.
    ASSERT_FALSE(c.RoundTrip(
        "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n" + std::string(1000, 'x'),
        res));
    EXPECT_EQ(res.body, "ignored the body");
    std::string rest;
    // Returns without an error only if the server closes the connection.
    EXPECT_FALSE(c.ReadUntilClose(rest));
  }
}

// The declared length is a promise to the client: bytes beyond it are refused with an error, and
// when fewer come, the connection is closed.
TEST(Server, DeclaredLengthIsEnforced) {
  std::string excessErr;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Length", "4");
    if (r.path == "/short") {
      w.Write("ab");
      return;
    }
    // These four bytes fill the declared length, so the single one that follows is already too
    // many.
    w.Write("abcd");
    excessErr = w.Write("e").err.Text();
  });
  {
    TestClient c;
    ASSERT_FALSE(c.Connect(srv.Port()));
    std::string all;
    ASSERT_FALSE(c.Send(Get("/long")));
    Response res;
    ASSERT_FALSE(c.ReadResponse(res));
    EXPECT_EQ(res.header.Get("Content-Length"), "4");
    EXPECT_EQ(res.body, "abcd");
    EXPECT_EQ(excessErr, "http: wrote more than the declared Content-Length");
  }
  {
    // Fewer bytes than declared: the client must not wait forever.
    TestClient c;
    ASSERT_FALSE(c.Connect(srv.Port()));
    ASSERT_FALSE(c.Send(Get("/short")));
    std::string all;
    ASSERT_FALSE(c.ReadUntilClose(all));
    // The last 6 characters are the blank line that ends the head and the two body bytes: nothing
    // was filled in for the missing two.
    EXPECT_EQ(all.substr(all.size() - 6), "\r\n\r\nab");
  }
}

// A file whose bytes tell their own offsets: byte i is 'a' + (i / 1000) % 26
// mixed with i % 10, so any misplaced range shows.
std::string FixtureBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes at multiples of 7 are digits that count up, and the others are a letter that changes
    // every 1000 bytes. Byte 7 is '1', byte 1000 is 'b' and byte 1001 is '3', from 143 % 10. The
    // whole pattern repeats only after 182000 bytes.
    s[i] = static_cast<char>(i % 7 == 0 ? '0' + (i / 7) % 10 : 'a' + (i / 1000) % 26);
  }
  return s;
}

// Owns a file with the given content for as long as the object lives; the destructor closes the
// descriptor and removes the name.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // Must be a writable array, because mkstemp puts the name it chose in place of the X's. That
    // is why the path is copied only after the call.
    char name[] = "/tmp/httpd_server_test_XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    ::write(fd_, content.data(), content.size());
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The descriptor stays owned by the object, so callers must not close it, and the object has to
  // outlive the server that sends from it.
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// Checks that WriteFile sends exactly the bytes asked for under each kind of framing, and that a
// HEAD request gets the same framing fields without the bytes.
TEST(Server, WriteFileSendsExactRanges) {
  // 17 bytes more than 3 MiB, so that the end of the file falls on no round boundary.
  const std::string content = FixtureBytes(3 * 1024 * 1024 + 17);
  TempFile file(content);
  struct Case {
    const char* desc;
    std::uint64_t offset, length;
    bool declare;
    bool http10;
  };
  // The offsets and lengths are mostly odd numbers, and each range ends within the file: the
  // second one at 123457 + 2000001 = 2123458 of 3145745 bytes.
  const Case cases[] = {
      {"whole file with length", 0, content.size(), true, false},
      {"range with length", 123457, 2000001, true, false},
      {"large range chunked", 99, 1500000, false, false},
      {"small range buffered", 5000, 1000, false, false},
      {"small range with length", 77, 100, true, false},
      {"HTTP/1.0 close-delimited", 1, 700000, false, true},
  };
  for (const Case& tc : cases) {
    TestServer srv([&](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "application/octet-stream");
      if (tc.declare) w.Header().Set("Content-Length", std::to_string(tc.length));
      // An empty Write must not settle the framing by itself: the small range without a declared
      // length is still expected to get one.
      w.Write("");
      WriteResult r = w.WriteFile(file.Fd(), tc.offset, tc.length);
      EXPECT_FALSE(r.err) << tc.desc << ": " << r.err.Text();
      // The handler also runs for the HEAD request below, where the full length is to be reported
      // although no body is sent.
      EXPECT_EQ(r.n, tc.length) << tc.desc;
    });
    TestClient c;
    ASSERT_FALSE(c.Connect(srv.Port()));
    Response res;
    ASSERT_FALSE(c.RoundTrip(tc.http10 ? "GET / HTTP/1.0\r\n\r\n" : Get("/"), res)) << tc.desc;
    ASSERT_EQ(res.body.size(), tc.length) << tc.desc;
    // Compared as a bool, so that a mismatch doesn't print megabytes of both texts.
    EXPECT_TRUE(res.body == content.substr(tc.offset, tc.length)) << tc.desc;
    if (!tc.http10) {
      // HEAD gets the framing fields of the GET answer.
      const std::string length(res.header.Get("Content-Length"));
      // A length is expected when the handler declared it or when the range fits the writer's
      // buffer: the 1000 bytes get "1000", while the undeclared 1500000 get none and are chunked.
      EXPECT_EQ(length, tc.declare || tc.length <= ConnResponseWriter::kBufferLimit
                            ? std::to_string(tc.length)
                            : "")
          << tc.desc;
      const bool chunked = res.chunked;
      ASSERT_FALSE(c.RoundTrip("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", res, true)) << tc.desc;
      EXPECT_EQ(res.header.Get("Content-Length"), length) << tc.desc;
      EXPECT_EQ(res.header.Get("Transfer-Encoding") == "chunked", chunked) << tc.desc;
      // A GET that parses after the HEAD shows that no body bytes followed the HEAD's answer.
      ASSERT_FALSE(c.RoundTrip(Get("/"), res)) << tc.desc;
      EXPECT_EQ(res.body.size(), tc.length) << tc.desc;
    }
  }
}

// When no type is set, WriteFile has to look at the file's first bytes. The 100015 bytes here
// begin with the doctype.
TEST(Server, WriteFileSniffsWhenUntyped) {
  const std::string content = "<!DOCTYPE html>" + std::string(100000, ' ');
  TempFile file(content);
  TestServer srv([&](ResponseWriter& w, Request&) { w.WriteFile(file.Fd(), 0, content.size()); });
  Response res;
  ASSERT_FALSE(testutil::Get(srv.Port(), "/", res));
  EXPECT_EQ(res.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(res.body == content);
}

TEST(Server, WritesToAGoneClientFail) {
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  TestServer srv([&](ResponseWriter& w, Request&) {
    std::string chunk(64 * 1024, 'x');
    // Up to 100000 writes of 64 KiB are about 6.5 GB, far more than the sockets' buffers take, so
    // the handler can't finish before it notices that the client has gone.
    for (int i = 0; i < 100000; ++i) {
      if (w.Write(chunk).err) {
        failed = true;
        // Later writes fail at once.
        EXPECT_TRUE(w.Write("more").err);
        break;
      }
    }
    done = true;
  });
  {
    TestClient c;
    ASSERT_FALSE(c.Connect(srv.Port()));
    // The client goes at the end of this block without having read any of the answer.
    ASSERT_FALSE(c.Send(Get("/")));
  }
  // Waits at most 1000 times 10 ms, so a handler that hangs fails the check below rather than
  // being waited for here without end.
  for (int i = 0; i < 1000 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(failed.load());
}

TEST(Server, WriteFileToAGoneClientFails) {
  TempFile file(FixtureBytes(8 * 1024 * 1024));
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  TestServer srv([&](ResponseWriter& w, Request&) {
    // Sends the 8 MiB file again and again until a send fails, since the first part may still fit
    // into the sockets' buffers.
    for (int i = 0; i < 1000 && !failed; ++i) {
      if (w.WriteFile(file.Fd(), 0, 8 * 1024 * 1024).err) failed = true;
    }
    done = true;
  });
  {
    TestClient c;
    ASSERT_FALSE(c.Connect(srv.Port()));
    ASSERT_FALSE(c.Send(Get("/")));
    char some[100];
    // Waits for the first bytes of the answer, so that the client goes away while the file is
    // being sent and not before the handler has started.
    ASSERT_GT(::recv(c.Fd(), some, sizeof some, 0), 0);
  }
  for (int i = 0; i < 1000 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(failed.load());
}

TEST(Server, ManyConcurrentConnections) {
  TestServer srv(Echo, 4);
  constexpr int kOpen = 1000;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kOpen; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_FALSE(clients.back()->Connect(srv.Port())) << i;
  }
  // All 1000 requests are sent before any answer is read, so the four loops have many connections
  // at work together.
  for (int i = 0; i < kOpen; ++i) {
    ASSERT_FALSE(clients[i]->Send(Get("/c/" + std::to_string(i))));
  }
  for (int i = 0; i < kOpen; ++i) {
    Response res;
    ASSERT_FALSE(clients[i]->ReadResponse(res)) << i;
    // The path in the answer shows that each client got the answer to its own request.
    EXPECT_EQ(res.header.Get("X-Path"), "/c/" + std::to_string(i));
  }
  // And from several threads at once, each reusing its connection.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      TestClient c;
      // A thread that meets an error just returns. Its missing requests then leave the count short
      // of 16 * 50 = 800.
      if (c.Connect(srv.Port())) return;
      for (int i = 0; i < 50; ++i) {
        Response res;
        std::string path = "/t/" + std::to_string(t) + "/" + std::to_string(i);
        if (c.RoundTrip(Get(path), res)) return;
        if (res.header.Get("X-Path") == path) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16 * 50);
}

TEST(Server, ListenErrors) {
  Server a([](ResponseWriter&, Request&) {});
  // More than one colon outside brackets can't be split into host and port without guessing, so
  // the address is refused before a socket is tried.
  base::Error err = a.Listen("::9000");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp: address ::9000: too many colons in address");

  // The same server can listen after its failed attempt.
  ASSERT_FALSE(a.Listen("127.0.0.1:0"));
  std::string port = std::to_string(a.Port());
  Server b([](ResponseWriter&, Request&) {});
  // Server a hasn't called Serve yet: Listen alone already holds the port. The wildcard address
  // further down conflicts with it as well.
  err = b.Listen("127.0.0.1:" + port);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  err = b.Listen(":" + port);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp :" + port + ": bind: address already in use");
}

// Listeners share the port with SO_REUSEPORT; nobody else may share it.
TEST(Server, APortInUseIsRefused) {
  Server a([](ResponseWriter& w, Request&) { w.Write("a"); });
  ASSERT_FALSE(a.Listen(":"));
  const std::string port = std::to_string(a.Port());
  // Serve blocks its caller until Stop, so it needs a thread of its own here.
  std::thread t([&] { a.Serve(3); });
  TestClient c;
  Response res;
  ASSERT_FALSE(c.Connect(a.Port()));
  ASSERT_FALSE(c.RoundTrip(Get("/"), res));  // serving: every listener is open
  for (std::string addr : {":" + port, "127.0.0.1:" + port}) {
    Server b([](ResponseWriter&, Request&) {});
    base::Error err = b.Listen(addr);
    ASSERT_TRUE(err) << addr;
    EXPECT_EQ(err.Text(), "listen tcp " + addr + ": bind: address already in use");
  }
  a.Stop();
  t.join();

  // Another program's SO_REUSEPORT listener, which a socket of the server's
  // own group could join.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  const int on = 1;
  // Must be set before bind, as the kernel looks at the option when it decides whether the port
  // can be shared.
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  sockaddr_in sin{};
  // The port stays 0 from the initialization above, so bind picks a free one and getsockname tells
  // which.
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(other, 8), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  const std::string otherPort = std::to_string(ntohs(sin.sin_port));
  for (std::string addr : {"127.0.0.1:" + otherPort, ":" + otherPort}) {
    Server b([](ResponseWriter&, Request&) {});
    base::Error err = b.Listen(addr);
    ASSERT_TRUE(err) << addr;
    EXPECT_EQ(err.Text(), "listen tcp " + addr + ": bind: address already in use");
  }
  ::close(other);
}

// Each serving loop accepts connections of its own and serves them itself.
TEST(Server, EveryLoopAcceptsAndServes) {
  std::mutex mu;
  // Guarded by mu, since four serving threads insert into it.
  std::set<std::thread::id> servedBy;
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        {
          std::lock_guard lock(mu);
          servedBy.insert(std::this_thread::get_id());
        }
        w.Write("ok");
      },
      4);
  ASSERT_FALSE(srv.Error());
  // Each round opens a new connection, because a connection stays with the loop that accepted it.
  // With an even spread, the chance that a given loop gets none of 200 is (3/4) to the power of
  // 200, which is practically nothing.
  for (int i = 0; i < 200; ++i) {
    TestClient c;
    Response res;
    ASSERT_FALSE(c.Connect(srv.Port()));
    ASSERT_FALSE(c.RoundTrip(Get("/", "Connection: close\r\n"), res));
    ASSERT_EQ(res.body, "ok");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(servedBy.size(), 4u);  // the kernel spreads 200 connections over all four
}

// A listener that fails for good ends Serve with its error, whichever loop's
// listener it is.
TEST(Server, AcceptFailingForGoodEndsServe) {
  Server s([](ResponseWriter& w, Request&) { w.Write("served"); });
  ASSERT_FALSE(s.Listen("127.0.0.1:0"));
  base::Error served;
  // The error is written by the serving thread and read only after join, which makes the write
  // visible here.
  std::thread t([&] { served = s.Serve(3); });
  TestClient c;
  Response res;
  ASSERT_FALSE(c.Connect(s.Port()));
  // Once a request has been served, the listeners of all three loops exist and can be found below.
  ASSERT_FALSE(c.RoundTrip(Get("/"), res));
  // Shutting a listening socket down makes its accept fail with EINVAL.
  int shut = 0;
  // The server runs in this process, so its listening sockets are among this process's own
  // descriptors and can be found by trying the numbers.
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in sin{};
    socklen_t sinLen = sizeof sin;
    // Skips numbers that are not open or not sockets, for which getsockopt fails, and sockets that
    // aren't listening.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &sinLen) != 0) continue;
    // Other listening sockets of the process must be left alone, so the port has to match. It is
    // stored in network byte order.
    if (sin.sin_family != AF_INET || ntohs(sin.sin_port) != s.Port()) continue;
    ::shutdown(fd, SHUT_RD);
    ++shut;
    // One of the three listeners is enough, and whichever comes first will do.
    break;
  }
  ASSERT_EQ(shut, 1);
  // There is no Stop: EINVAL isn't among the temporary errors, so the listener reports it through
  // Fail, which makes Serve return by itself.
  t.join();
  EXPECT_EQ(served.Text(),
            "accept tcp 127.0.0.1:" + std::to_string(s.Port()) + ": accept4: invalid argument");
}

// UseUpDescriptors takes every descriptor the process may open but `spare`,
// so that the server's next accept4 or open fails with EMFILE, and gives them
// back when it goes.
class UseUpDescriptors {
 public:
  explicit UseUpDescriptors(int spare) { Take(spare); }
  ~UseUpDescriptors() { GiveBack(); }
  // A copy would close the same descriptors a second time.
  UseUpDescriptors(const UseUpDescriptors&) = delete;
  UseUpDescriptors& operator=(const UseUpDescriptors&) = delete;

  // Opens until no descriptor is left and then closes as many as are to stay free. A later call
  // adds what has become free meanwhile to those already held.
  void Take(int spare) {
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    for (int i = 0; i < spare && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  void GiveBack() {
    for (int fd : fds_) ::close(fd);
    // Forgetting the numbers keeps the destructor from closing them again after an explicit call,
    // when they may belong to other files.
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

TEST(Server, AcceptFailuresAreLoggedAndRetried) {
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("served"); });
  ASSERT_FALSE(srv.Error());
  {
    // Once one request is served, Serve has opened every listener it needs.
    // The server closes it: no idle connection is left to make room with.
    TestClient first;
    Response res;
    ASSERT_FALSE(first.Connect(srv.Port()));
    ASSERT_FALSE(first.RoundTrip(Get("/", "Connection: close\r\n"), res));
    ASSERT_TRUE(first.ServerClosed());
  }
  testing::internal::CaptureStderr();
  TestClient c;
  // Use up every descriptor so that the server's accept fails with EMFILE.
  UseUpDescriptors full(1);  // one for the client's socket
  // The connect succeeds although the server can't accept: the kernel completes the handshake and
  // keeps the connection in the listener's queue.
  ASSERT_FALSE(c.Connect(srv.Port()));
  ASSERT_FALSE(c.Send(Get("/")));
  // Let a few retries fail before descriptors come back.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // The listener's next retry finds descriptors free and accepts the connection that has been
  // waiting.
  full.GiveBack();
  Response res;
  ASSERT_FALSE(c.ReadResponse(res));
  EXPECT_EQ(res.body, "served");
  EXPECT_TRUE(base::FlushLog());  // the log's own thread writes the lines
  std::string log = testing::internal::GetCapturedStderr();
  const std::string prefix =
      "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(srv.Port()) +
      ": accept4: too many open files; ";
  // The delay starts at 5ms and doubles, so failures at about 0, 5, 15 and 35 ms fit into the 60
  // ms of sleep. Only the first two lines are asked for, which leaves a slow machine some slack.
  EXPECT_NE(log.find(prefix + "retrying in 5ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find(prefix + "retrying in 10ms\n"), std::string::npos) << log;
}

// Out of descriptors, the server closes the connections that have waited
// longest for a request of which nothing came, and no other: at accept, and
// when a handler asks for it after a failed open.
TEST(Server, RunningOutOfDescriptorsClosesTheLongestIdleConnections) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Out of descriptors, the runtime's check of a virtual call (a pipe to
  // probe the object's memory) fails and reports a fault that is not there.
  GTEST_SKIP() << "a sanitizer's runtime fails without descriptors of its own";
#endif
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.path != "/open") {
          w.Write("served");
          return;
        }
        std::size_t closed = 0;
        // With no descriptor free this fails. The handler then has idle connections closed and
        // tries once more, and the answer reports how many went.
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == EMFILE) {
          closed = ReclaimIdleConnections(EMFILE);
          fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        w.Write((fd >= 0 ? "opened after closing " : "failed after closing ") +
                std::to_string(closed));
        if (fd >= 0) ::close(fd);
      },
      1);
  ASSERT_FALSE(srv.Error());
  // In the order the one loop accepts them: a request begun, twenty that say
  // nothing, and a keep-alive connection whose answer shows that the loop has
  // taken all of them.
  TestClient halfHead;
  ASSERT_FALSE(halfHead.Connect(srv.Port()));
  // The blank line is missing, so this request has begun but isn't complete. The connection is the
  // oldest, yet it must not count as idle.
  ASSERT_FALSE(halfHead.Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<TestClient>());
    ASSERT_FALSE(idle.back()->Connect(srv.Port()));
  }
  TestClient keeper;
  Response res;
  ASSERT_FALSE(keeper.Connect(srv.Port()));
  ASSERT_FALSE(keeper.RoundTrip(Get("/"), res));
  // Lists, by index, the idle clients whose connection the server has closed. The index is also
  // the order of connecting, so the list shows whether the longest idle ones went first.
  auto closedByServer = [&] {
    std::vector<int> closed;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      // Bounds the wait on connections that are still open, as there may be up to 20 of them to go
      // through.
      idle[i]->SetTimeoutMs(50);
      if (idle[i]->ServerClosed()) closed.push_back(static_cast<int>(i));
    }
    return closed;
  };

  testing::internal::CaptureStderr();
  UseUpDescriptors full(1);  // one for the new client's socket
  TestClient fresh;
  ASSERT_FALSE(fresh.Connect(srv.Port()));
  // The first accept fails, and a batch of 8 idle connections, 0 to 7, is closed. The accept that
  // follows takes one of the 8 descriptors, and since 7 is fewer than kHeadroom, KeepHeadroom has
  // 8 to 15 closed too.
  ASSERT_FALSE(fresh.RoundTrip(Get("/", "Connection: close\r\n"), res));
  EXPECT_EQ(res.body, "served");
  // A batch to accept it, and one more so that its request finds descriptors
  // free too.
  EXPECT_EQ(closedByServer(),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  // Completing the request begun at the start still works, so its connection was passed over
  // although it is older than those closed.
  ASSERT_FALSE(halfHead.RoundTrip("Connection: close\r\n\r\n", res));
  EXPECT_EQ(res.body, "served");
  // Both closed by the server: their descriptors are free again.
  ASSERT_TRUE(halfHead.ServerClosed());
  ASSERT_TRUE(fresh.ServerClosed());

  // Takes the descriptors that came free since, so that the open in the handler fails. The next
  // request uses an existing connection and needs no accept.
  full.Take(0);
  ASSERT_FALSE(keeper.RoundTrip(Get("/open"), res));
  // Of the 20 idle connections 16 are gone already, so only 4 are left to close. The one that
  // carries this request is busy and doesn't count.
  EXPECT_EQ(res.body, "opened after closing 4");
  full.GiveBack();
  EXPECT_EQ(closedByServer().size(), 20u);
  // Within a second of the first, later closings are not logged by themselves.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("http: too many open files: closed 8 idle connections, the longest idle "
                     "first\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("closed 4"), std::string::npos) << log;
  // Making room let the accept be tried again at once, so the path that logs and waits wasn't
  // taken.
  EXPECT_EQ(log.find("Accept error"), std::string::npos) << log;
}

TEST(Server, AllInterfacesServeIPv4AndIPv6) {
  // Answers with the client's address as the server writes it.
  Server s([](ResponseWriter& w, Request& r) { w.Write(r.remoteAddr); });
  ASSERT_FALSE(s.Listen(":"));
  ASSERT_NE(s.Port(), 0);
  std::thread t([&] { s.Serve(2); });
  TestClient c4;
  ASSERT_FALSE(c4.Connect(s.Port(), "127.0.0.1"));
  Response res;
  ASSERT_FALSE(c4.RoundTrip(Get("/"), res));
  // An IPv4 client shows in plain dotted form, not as an address mapped into IPv6.
  EXPECT_EQ(res.body.substr(0, 10), "127.0.0.1:");
  TestClient c6;
  // Connect gives an error, and the IPv6 half is skipped, on a machine that has no IPv6 loopback
  // address.
  if (!c6.Connect(s.Port(), "::1")) {
    ASSERT_FALSE(c6.RoundTrip(Get("/"), res));
    EXPECT_EQ(res.body.substr(0, 6), "[::1]:");
  }
  // Stop has to come before join, since Serve doesn't return until then.
  s.Stop();
  t.join();
}

}  // namespace
}  // namespace httpd
