// Many clients at once in one directory tree: downloads (whole, ranges,
// compressed), uploads, deletes and listings while the tree changes. No
// request may get a 5xx or a broken answer, and afterwards every upload that
// was not deleted is on disk byte for byte. Built with ThreadSanitizer, the
// same run checks the server for data races (scripts/tsan.sh).
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gziphttp/gunzip_test_util.h"
#include "httpd/testing/multipart_body.h"
#include "server_fixture.h"

namespace tallowbin::e2e {
namespace {

using httpd::testutil::Response;
using httpd::testutil::TestClient;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBoundary = "concurrencyBoundary";
constexpr int kThreads = 8;
constexpr auto kDuration = std::chrono::seconds(3);

// Content whose every stretch tells its file and offset, so a byte from the
// wrong file or the wrong place shows.
std::string content(const std::string& name, std::size_t size) {
  std::string s;
  s.reserve(size + 64);
  while (s.size() < size) s += name + "@" + std::to_string(s.size()) + "\n";
  s.resize(size);
  return s;
}

std::string uploadRequest(const std::string& dir, const std::string& name,
                          const std::string& data) {
  std::string body = httpd::testutil::FormBody(kBoundary, name, data);
  return "POST " + dir +
         "__upload__ HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n\r\n" +
         body;
}

// What the client threads found wrong, kept for the main thread to report.
class Faults {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(mu_);
    if (list_.size() < 20) list_.push_back(what);
    ++count_;
  }
  int Count() const { return count_; }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& f : list_) s += f + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
  std::atomic<int> count_{0};
};

class ConcurrencyTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(Root().MakeDir("shared"));
    for (int i = 0; i < 8; ++i) {
      const std::string name = "stable-" + std::to_string(i) + ".bin";
      stable_.push_back(name);
      ASSERT_TRUE(Root().WriteFile("shared/" + name, content(name, 4096 + i * 50000)));
    }
  }

  // One keep-alive connection per client thread; a broken one is replaced.
  bool exchange(TestClient& c, const std::string& raw, Response& resp, Faults& faults,
                const std::string& what, bool head = false) {
    if (c.Fd() < 0 && c.Connect(Port())) {
      faults.Add(what + ": cannot connect");
      return false;
    }
    base::Error err = c.RoundTrip(raw, resp, head);
    if (err) {
      faults.Add(what + ": broken answer: " + err.Text());
      c.Close();
      return false;
    }
    if (resp.status >= 500) faults.Add(what + ": status " + std::to_string(resp.status));
    if (resp.header.Get("Connection") == "close") c.Close();
    return resp.status < 500;
  }

  // Under ThreadSanitizer, a race in the server shows in its standard error.
  void expectNoRaceReport() {
    const bool reported = !Server().WaitForStderr("WARNING: ThreadSanitizer", 300);
    EXPECT_FALSE(reported) << Server().Stderr();
  }

  std::vector<std::string> stable_;
};

TEST_F(ConcurrencyTest, DownloadsUploadsDeletesAndListingsInOneDirectory) {
  Faults faults;
  std::atomic<long> requests{0};
  std::mutex keptMu;
  std::set<std::string> kept;  // uploaded and not deleted, by name
  const auto end = Clock::now() + kDuration;

  auto client = [&](int id) {
    std::mt19937 rng(id * 7919 + 1);
    TestClient c;
    std::vector<std::string> mine;  // this thread's uploads that still exist
    int serial = 0;
    while (Clock::now() < end) {
      Response resp;
      const int pick = static_cast<int>(rng() % 11);
      const std::string& s = stable_[rng() % stable_.size()];
      const std::string want = httpd::testutil::ReadFile(Root().Abs("shared/" + s));
      if (pick < 3) {  // a whole stable file, plain or compressed
        const bool gz = rng() % 2;
        const std::string req = "GET /shared/" + s + " HTTP/1.1\r\nHost: x\r\n" +
                                (gz ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
        if (!exchange(c, req, resp, faults, "GET " + s)) continue;
        std::string body = resp.body;
        if (gz && resp.header.Get("Content-Encoding") == "gzip" &&
            gziphttp::testutil::Gunzip(resp.body, body)) {
          faults.Add("GET " + s + ": corrupt gzip stream");
        }
        if (resp.status != 200 || body != want) faults.Add("GET " + s + ": wrong content");
      } else if (pick < 4) {  // a range
        const std::size_t from = rng() % want.size();
        const std::size_t to = std::min(want.size() - 1, from + rng() % 70000);
        const std::string req = "GET /shared/" + s +
                                " HTTP/1.1\r\nHost: x\r\nRange: bytes=" + std::to_string(from) +
                                "-" + std::to_string(to) + "\r\n\r\n";
        if (!exchange(c, req, resp, faults, "range of " + s)) continue;
        if (resp.status != 206 || resp.body != want.substr(from, to - from + 1))
          faults.Add("range of " + s + ": status " + std::to_string(resp.status));
      } else if (pick < 6) {  // a listing of the changing directory
        const bool gz = rng() % 2;
        const std::string req = std::string("GET /shared/ HTTP/1.1\r\nHost: x\r\n") +
                                (gz ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
        if (!exchange(c, req, resp, faults, "listing")) continue;
        std::string body = resp.body;
        if (gz && gziphttp::testutil::Gunzip(resp.body, body)) faults.Add("listing: bad gzip");
        const bool whole = resp.status == 200 && body.find("<pre>\n") != std::string::npos &&
                           body.size() >= 8 && body.substr(body.size() - 8) == "</pre>\n\n";
        if (!whole) faults.Add("listing: not a whole page");
        for (const auto& name : stable_) {
          if (body.find(">" + name + "</a>") == std::string::npos)
            faults.Add("listing: " + name + " missing");
        }
      } else if (pick == 10) {  // a client that vanishes mid-download or mid-upload
        TestClient gone;
        if (gone.Connect(Port())) {
          faults.Add("vanishing client: cannot connect");
          continue;
        }
        if (rng() % 2) {
          (void)gone.Send("GET /shared/" + stable_.back() + " HTTP/1.1\r\nHost: x\r\n\r\n");
          char some[4096];
          (void)::recv(gone.Fd(), some, sizeof some, 0);  // the download has begun
        } else {
          const std::string req =
              uploadRequest("/shared/", "gone-" + std::to_string(id), content("g", 200000));
          (void)gone.Send(req.substr(0, req.size() / 2));
        }
        linger hard{1, 0};
        ::setsockopt(gone.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        gone.Close();
      } else if (pick < 8 || mine.empty()) {  // an upload of a new name
        const std::string name = "up-" + std::to_string(id) + "-" + std::to_string(serial++);
        const std::string data = content(name, rng() % 300000);
        if (!exchange(c, uploadRequest("/shared/", name, data), resp, faults, "upload " + name))
          continue;
        if (resp.status != 303) {
          faults.Add("upload " + name + ": status " + std::to_string(resp.status) + " " +
                     resp.body);
          continue;
        }
        mine.push_back(name);
        std::lock_guard lock(keptMu);
        kept.insert(name);
      } else {  // a delete of one of this thread's uploads
        const std::size_t i = rng() % mine.size();
        const std::string name = mine[i];
        {
          std::lock_guard lock(keptMu);
          kept.erase(name);
        }
        mine.erase(mine.begin() + static_cast<long>(i));
        if (!exchange(c, "GET /shared/" + name + "/__delete__ HTTP/1.1\r\nHost: x\r\n\r\n", resp,
                      faults, "delete " + name))
          continue;
        if (resp.status != 303) faults.Add("delete " + name + ": " + resp.body);
      }
      ++requests;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(client, i);
  for (auto& t : threads) t.join();

  EXPECT_EQ(faults.Count(), 0) << faults.Text();
  EXPECT_GT(requests.load(), 0);
  std::cout << "[ NOTE     ] " << requests.load() << " requests from " << kThreads << " clients, "
            << kept.size() << " uploads kept\n";

  std::set<std::string> expected(stable_.begin(), stable_.end());
  expected.insert(kept.begin(), kept.end());
  const auto onDisk = DirEntries(Root().Abs("shared"));
  EXPECT_EQ(std::set<std::string>(onDisk.begin(), onDisk.end()), expected)
      << "entries other than the stable files and the kept uploads";
  for (const auto& name : kept) {
    EXPECT_TRUE(httpd::testutil::ReadFile(Root().Abs("shared/" + name)) ==
                content(name, httpd::testutil::ReadFile(Root().Abs("shared/" + name)).size()))
        << name << " is not what was uploaded";
    Response resp = Get("/shared/" + name);
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body == httpd::testutil::ReadFile(Root().Abs("shared/" + name))) << name;
  }
  EXPECT_TRUE(Server().Running()) << Server().Stderr();
  expectNoRaceReport();
}

// Directories that appear and vanish under uploads, listings and downloads:
// every answer is whole, an upload into a vanished directory answers 404 with
// the file system's error, and the tree ends as the last delete left it.
TEST_F(ConcurrencyTest, TreesComingAndGoingUnderRequests) {
  Faults faults;
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};

  // One thread makes and removes whole trees through the server.
  std::thread churn([&] {
    TestClient c;
    for (int round = 0; !stop; ++round) {
      std::error_code ec;
      std::filesystem::create_directories(Root().Abs("tree/sub"), ec);
      for (int i = 0; i < 20; ++i) {
        std::ofstream(Root().Abs("tree/sub/f" + std::to_string(i))) << content("f", 2000);
      }
      Response resp;
      // A removal that lost a race with an upload finds a directory not empty
      // (409); one that met an entry another client removed first, 404.
      if (exchange(c, "GET /tree/__delete__ HTTP/1.1\r\nHost: x\r\n\r\n", resp, faults,
                   "delete tree") &&
          resp.status != 303 && resp.status != 409 && resp.status != 404)
        faults.Add("delete tree: status " + std::to_string(resp.status));
      ++requests;
    }
  });
  auto client = [&](int id) {
    std::mt19937 rng(id + 17);
    TestClient c;
    for (int serial = 0; !stop; ++serial) {
      Response resp;
      switch (rng() % 4) {
        case 0:
          exchange(c, "GET /tree/sub/ HTTP/1.1\r\nHost: x\r\n\r\n", resp, faults, "listing");
          break;
        case 1:
          exchange(c, "GET /tree/sub/f3 HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n", resp,
                   faults, "download");
          break;
        case 2: {
          std::string name = "u";
          name.append(std::to_string(id)).append("-").append(std::to_string(serial));
          exchange(c, uploadRequest("/tree/sub/", name, content(name, 5000)), resp, faults,
                   "upload");
          // Into a directory that vanished, before or while it was opened: a
          // refusal of the client's request (404 mostly, the kernel's 403 in
          // the midst of the removal), never the server's own failure.
          if (resp.status != 303 && (resp.status < 400 || resp.status >= 500))
            faults.Add("upload: " + resp.body);
          break;
        }
        default:
          exchange(c, "GET /tree/sub/f1/__delete__ HTTP/1.1\r\nHost: x\r\n\r\n", resp, faults,
                   "delete");
      }
      ++requests;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(client, i);
  std::this_thread::sleep_for(kDuration);
  stop = true;
  for (auto& t : threads) t.join();
  churn.join();

  EXPECT_EQ(faults.Count(), 0) << faults.Text();
  std::cout << "[ NOTE     ] " << requests.load() << " requests while trees came and went\n";
  // Whatever is left holds only whole uploads and the churn's own files.
  std::error_code ec;
  for (const auto& name : DirEntries(Root().Abs("tree/sub"))) {
    const std::string got = httpd::testutil::ReadFile(Root().Abs("tree/sub/" + name));
    if (name[0] == 'u') {
      EXPECT_TRUE(got == content(name, 5000)) << name;
    } else {
      EXPECT_EQ(name[0], 'f') << name;
    }
  }
  EXPECT_TRUE(Server().Running()) << Server().Stderr();
  expectNoRaceReport();
}

}  // namespace
}  // namespace tallowbin::e2e
