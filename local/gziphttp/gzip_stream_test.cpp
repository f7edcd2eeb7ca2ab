#include "gziphttp/gzip_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gziphttp/gunzip_test_util.h"
#include "gziphttp/sample_bodies_test_util.h"
#include "httpd/core/held_memory.h"
#include "httpd/http/response_recorder.h"
#include "httpd/testing/test_client.h"
#include "httpd/testing/test_server.h"

namespace gziphttp {
namespace {

using testutil::Gunzip;
using testutil::RandomBytes;
using testutil::TextBytes;

// mixed alternates text and random runs of uneven lengths, so that blocks
// are compressible, incompressible and both.
std::string mixed(std::size_t n) {
  std::string s;
  for (unsigned i = 0; s.size() < n; ++i) {
    std::size_t run = 5000 + (i * 37777) % 150000;
    s += i % 2 ? RandomBytes(run, i) : TextBytes(run);
  }
  s.resize(n);
  return s;
}

// writeSplit writes body in pieces of pseudo-random sizes up to maxPiece.
void writeSplit(GzipStream& gz, std::string_view body, std::size_t maxPiece, unsigned seed) {
  std::mt19937 gen(seed);
  while (!body.empty()) {
    std::size_t n = std::min<std::size_t>(body.size(), gen() % (maxPiece + 1));
    httpd::WriteResult r = gz.Write(body.substr(0, n));
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.n, n);
    body.remove_prefix(n);
  }
}

std::string inflated(const std::string& gz) {
  std::string out;
  base::Error err = Gunzip(gz, out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

constexpr GzipTuning kSmall{.smallLimit = 100000, .blockSize = 70000, .inFlight = 3};

TEST(GzipStream, EveryBodyInflatesToItself) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t maxPiece;
  };
  const Case cases[] = {
      {"Empty", "", 1},
      {"OneByte", "x", 1},
      {"UpToTheLimitStaysOneStream", TextBytes(kSmall.smallLimit), 9000},
      {"JustOverTheLimit", TextBytes(kSmall.smallLimit + 1), 9000},
      {"ExactBlocks", TextBytes(kSmall.smallLimit + 3 * kSmall.blockSize), 100000},
      {"ManyBlocksOneWrite", TextBytes(2000000), 2000000},
      {"ManyBlocksTinyWrites", mixed(500000), 300},
      {"Incompressible", RandomBytes(900000), 200000},
      {"Mixed", mixed(3000000), 250000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpd::ResponseRecorder rec;
    GzipStream gz(rec, nullptr, kSmall);
    writeSplit(gz, c.body, c.maxPiece, 7);
    EXPECT_FALSE(gz.Close());
    EXPECT_EQ(inflated(rec.Body()), c.body);
  }
}

TEST(GzipStream, BlocksCostLittleOverOneStream) {
  std::string text = TextBytes(3000000);
  httpd::ResponseRecorder one, blocks;
  GzipStream a(one, nullptr, {.smallLimit = text.size()});
  GzipStream b(blocks, nullptr, {.smallLimit = 0});
  a.Write(text);
  b.Write(text);
  a.Close();
  b.Close();
  EXPECT_EQ(inflated(blocks.Body()), text);
  EXPECT_LT(blocks.Body().size(), one.Body().size() * 101 / 100);
  // Incompressible data goes out stored: a few bytes of framing per block.
  std::string noise = RandomBytes(3000000);
  httpd::ResponseRecorder stored;
  GzipStream c(stored, nullptr, {.smallLimit = 0});
  c.Write(noise);
  c.Close();
  EXPECT_EQ(inflated(stored.Body()), noise);
  EXPECT_LE(stored.Body().size(), noise.size() + noise.size() / 4096 + 100);
}

TEST(GzipStream, FileRangesReadStraightIntoBlocks) {
  char path[] = "/tmp/gzip_stream_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::string content = mixed(1000000);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  httpd::ResponseRecorder rec;
  GzipStream gz(rec, nullptr, kSmall);
  gz.ExpectLength(900000);
  ASSERT_TRUE(gz.BlocksAhead());
  httpd::WriteResult r = gz.WriteFile(fd, 1000, 900000);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 900000u);
  gz.Write("tail");
  EXPECT_FALSE(gz.Close());
  close(fd);
  EXPECT_EQ(inflated(rec.Body()), content.substr(1000, 900000) + "tail");

  // A small range leaves the body to the single stream, which reads no file.
  httpd::ResponseRecorder small;
  GzipStream one(small, nullptr, kSmall);
  one.ExpectLength(1000);
  EXPECT_FALSE(one.BlocksAhead());
  EXPECT_TRUE(one.WriteFile(fd, 0, 1000).err);
}

// FailAfter takes `ok` writes and refuses the rest, as a connection that has gone.
class FailAfter : public httpd::ResponseWriter {
 public:
  explicit FailAfter(int ok) : ok_(ok) {}
  httpd::HeaderMap& Header() override { return header_; }
  void WriteHeader(int) override {}
  httpd::WriteResult Write(std::string_view b) override {
    if (ok_-- > 0) return {b.size(), {}};
    return {0, base::Error("broken pipe")};
  }

 private:
  httpd::HeaderMap header_;
  int ok_;
};

TEST(GzipStream, FailureOfOutSticksInBlocks) {
  FailAfter w(3);  // the member header and two blocks
  GzipStream gz(w, nullptr, {.smallLimit = 0, .blockSize = 1000, .inFlight = 2});
  std::string body = TextBytes(100000);
  httpd::WriteResult r = gz.Write(body);
  EXPECT_EQ(r.err.Text(), "broken pipe");
  EXPECT_LT(r.n, body.size());
  EXPECT_EQ(gz.Write("more").err.Text(), "broken pipe");
  EXPECT_EQ(gz.Close().Text(), "broken pipe");
}

// Through a real server the blocks are compressed on its work pool while the
// request's task waits, several at a time.
TEST(GzipStream, BlocksOnTheWorkPool) {
  const std::string body = mixed(4000000);
  httpd::testutil::TestServer srv(
      [&](httpd::ResponseWriter& w, httpd::Request& r) {
        ASSERT_NE(r.offLoop, nullptr);
        GzipStream gz(w, r.offLoop, kSmall);
        writeSplit(gz, body, 100000, 3);
        EXPECT_FALSE(gz.Close());
      },
      2);
  ASSERT_FALSE(srv.Error()) << srv.Error().Text();
  for (int i = 0; i < 3; ++i) {
    httpd::testutil::Response resp;
    ASSERT_FALSE(httpd::testutil::Get(srv.Port(), "/", resp));
    EXPECT_EQ(inflated(resp.body), body);
  }
}

// Share is a stream's share of a budget as a test sees it: it records what
// the stream tells, and drops the stream at the call numbered dropAt.
class Share final : public httpd::HeldMemory {
 public:
  explicit Share(int dropAt = 0) : dropAt_(dropAt) {}
  bool Hold(std::size_t bytes) override { return tell(bytes); }
  bool HoldIfRoom(std::size_t bytes) override { return tell(bytes); }
  std::size_t most = 0;
  std::size_t last = 0;
  int calls = 0;

 private:
  bool tell(std::size_t bytes) {
    if (++calls == dropAt_) dropped_ = true;
    if (dropped_) return false;
    most = std::max(most, bytes);
    last = bytes;
    return true;
  }
  const int dropAt_;
  bool dropped_ = false;
};

// On the work pool, as a server compresses: what a response holds is told
// before every send, never more than its blocks in flight, an open block
// and the single stream's state, and nothing once it is closed.
TEST(GzipStream, TellsItsBudgetShareWhatItHolds) {
  const std::string body = mixed(2000000);
  Share share;
  httpd::testutil::TestServer srv(
      [&](httpd::ResponseWriter& w, httpd::Request& r) {
        GzipStream gz(w, r.offLoop, kSmall);
        gz.HoldUnder(&share);
        writeSplit(gz, body, 100000, 5);
        EXPECT_FALSE(gz.Close());
      },
      2);
  ASSERT_FALSE(srv.Error()) << srv.Error().Text();
  httpd::testutil::Response resp;
  ASSERT_FALSE(httpd::testutil::Get(srv.Port(), "/", resp));
  EXPECT_EQ(inflated(resp.body), body);
  EXPECT_GT(share.most, kSmall.blockSize) << "blocks in flight are counted";
  EXPECT_LE(share.most, kOneStreamHeld + (kSmall.inFlight + 1) * (kSmall.blockSize + 32 * 1024));
  EXPECT_EQ(share.last, 0u);
}

// Dropped by its budget, a stream stops at once and says why, in the single
// stream and in blocks alike.
TEST(GzipStream, StopsWhenItsBudgetDropsIt) {
  for (std::size_t smallLimit : {std::size_t{1} << 20, std::size_t{0}}) {
    SCOPED_TRACE(smallLimit);
    httpd::ResponseRecorder rec;
    Share share(/*dropAt=*/3);
    GzipStream gz(rec, nullptr, {.smallLimit = smallLimit, .blockSize = 4096, .inFlight = 2});
    gz.HoldUnder(&share);
    const std::string body = RandomBytes(400000);
    httpd::WriteResult r{};
    for (std::size_t at = 0; at < body.size() && !r.err; at += 1000) {
      r = gz.Write(std::string_view(body).substr(at, 1000));
    }
    EXPECT_EQ(r.err.Text(), "gzip: the server's budget for output is full");
    const std::size_t sent = rec.Body().size();
    EXPECT_LT(sent, body.size() / 2);
    EXPECT_TRUE(gz.Write("more").err);
    EXPECT_TRUE(gz.Close());
    EXPECT_EQ(rec.Body().size(), sent) << "nothing more went out";
  }
}

}  // namespace
}  // namespace gziphttp
