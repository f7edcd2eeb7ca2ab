#include "tallowbin/upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/held_memory.h"
#include "httpd/response_recorder.h"
#include "httpd/testing/multipart_body.h"
#include "httpd/testing/piece_body_reader.h"
#include "tallowbin/served_root_test_util.h"

namespace tallowbin {
namespace {

constexpr char kBoundary[] = "XyZzY";
constexpr char kFormType[] = "multipart/form-data; boundary=XyZzY";

using httpd::testutil::FormPart;
std::string filePart(const std::string& filename, const std::string& content) {
  return httpd::testutil::FormFilePart(kBoundary, filename, content);
}
std::string closing() { return httpd::testutil::FormEnd(kBoundary); }

// Bytes that look like the parts of a delimiter, and every byte value.
std::string awkwardContent() {
  std::string s = "\r\n--XyZz\r\n-\r\n--XyZzYY\n--";
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s + s;
}

struct Outcome {
  base::Error err;
  httpd::ResponseRecorder rec;
};

void runUpload(const RootDir& root, const std::string& path, const std::string& contentType,
               std::string body, Outcome& out, std::size_t piece = 5, base::Error endErr = {}) {
  httpd::PieceBodyReader reader(std::move(body), piece, std::move(endErr));
  httpd::Request r;
  r.method = "POST";
  r.path = path;
  if (!contentType.empty()) r.header.Set("Content-Type", contentType);
  r.body = &reader;
  out.err = upload(out.rec, r, root);
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Mkdir("root/music");
    root_.Mkdir("root/sub");
    root_.Mkdir("root/d?x");
    root_.Write("root/old.txt", "old");
    root_.Mkdir("outside/deep");
    root_.Write("outside/keep", "keep");
    ASSERT_EQ(::symlink(root_.Path("outside").c_str(), root_.Path("root/out").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", root_.Path("root/rel-out").c_str()), 0);
    ASSERT_EQ(::symlink("../sub", root_.Path("root/music/to-sub").c_str()), 0);
    ASSERT_EQ(::symlink(root_.Path("root/music").c_str(), root_.Path("root/abs-in").c_str()), 0);
    before_ = root_.Entries();
    outsideBefore_ = root_.Snapshot("outside");
  }
  std::vector<std::string> entriesPlus(const std::string& added) const {
    auto v = before_;
    v.push_back(added);
    std::sort(v.begin(), v.end());
    return v;
  }

  testing::ServedRoot root_;
  std::vector<std::string> before_;
  std::vector<std::string> outsideBefore_;
};

TEST_F(UploadTest, StoresTheFileAndRedirectsToItsDirectory) {
  struct Case {
    const char* what;
    std::string path, filename, stored, location;
  };
  const std::vector<Case> cases = {
      {"into the root", "/__upload__", "a.bin", "root/a.bin", "/"},
      {"into a directory", "/music/__upload__", "song.mp3", "root/music/song.mp3", "/music/"},
      {"directory parts of the name dropped", "/music/__upload__", "photos/2019/a.jpg",
       "root/music/a.jpg", "/music/"},
      {"climbing name cut at its last slash", "/sub/__upload__", "../../x", "root/sub/x", "/sub/"},
      {"climbing URL stays in the root", "/../../__upload__", "y", "root/y", "/"},
      {"awkward names, escaped location", "/d?x/__upload__", "a b#%.txt", "root/d?x/a b#%.txt",
       "/d%3Fx/"},
      {"through a relative link that stays in the root", "/music/to-sub/__upload__", "l.txt",
       "root/sub/l.txt", "/music/to-sub/"},
  };
  const std::string content = awkwardContent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out;
    runUpload(root_.Dir(), c.path, kFormType, filePart(c.filename, content) + closing(), out);
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.rec.Status(), 303);
    EXPECT_EQ(out.rec.SentHeader().Get("Location"), c.location);
    EXPECT_EQ(root_.Read(c.stored), content);
    EXPECT_EQ(root_.Entries(), entriesPlus(c.stored));
    std::filesystem::remove(root_.Path(c.stored));
  }
}

TEST_F(UploadTest, SkipsOtherFieldsAndTakesTheFirstFilePart) {
  std::string body = FormPart(kBoundary, "name=\"note\"", std::string(100000, 'n')) +
                     FormPart(kBoundary, "name=\"file\"", "a value, not a file") +
                     FormPart(kBoundary, "name=\"other\"; filename=\"o.txt\"", "other field") +
                     filePart("first.txt", "first") + filePart("second.txt", "second") + closing();
  Outcome out;
  runUpload(root_.Dir(), "/__upload__", kFormType, body, out, 4096);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(root_.Read("root/first.txt"), "first");
  EXPECT_EQ(root_.Entries(), entriesPlus("root/first.txt"));
}

TEST_F(UploadTest, EmptyPartMakesAnEmptyFile) {
  Outcome out;
  runUpload(root_.Dir(), "/__upload__", kFormType, filePart("empty", "") + closing(), out);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_TRUE(root_.Has("root/empty"));
  EXPECT_EQ(root_.Read("root/empty"), "");
}

// Every failure answers with its text, writes nothing, and leaves the tree as
// it was: no file, no partial file, no temporary file.
TEST_F(UploadTest, FailuresChangeNothing) {
  const std::string R = root_.Root();
  const std::string good = filePart("a.txt", std::string(300000, 'z')) + closing();
  struct Case {
    const char* what;
    std::string path, contentType, body;
    std::string want;
    base::Error endErr = {};
  };
  const std::vector<Case> cases = {
      {"no content type", "/__upload__", "", good,
       "request Content-Type isn't multipart/form-data"},
      {"not a form", "/__upload__", "text/plain", good,
       "request Content-Type isn't multipart/form-data"},
      {"no file part", "/__upload__", kFormType, FormPart(kBoundary, "name=\"x\"", "1") + closing(),
       "http: no such file"},
      {"empty form", "/__upload__", kFormType, closing(), "http: no such file"},
      {"name ends in a slash", "/__upload__", kFormType, filePart("dir/", "x") + closing(),
       "invalid file name"},
      {"name is ..", "/__upload__", kFormType, filePart("a/..", "x") + closing(),
       "invalid file name"},
      {"name is .", "/__upload__", kFormType, filePart(".", "x") + closing(), "invalid file name"},
      {"empty name", "/__upload__", kFormType, filePart("", "x") + closing(), "invalid file name"},
      {"the server's own temporary name", "/__upload__", kFormType,
       filePart(".tallowbin-upload-abcdef012345", "x") + closing(), "invalid file name"},
      {"existing file", "/__upload__", kFormType, filePart("old.txt", "new") + closing(),
       "already exists"},
      {"existing directory", "/__upload__", kFormType, filePart("sub", "x") + closing(),
       "open " + R + "/sub: is a directory"},
      {"missing directory", "/nosuch/__upload__", kFormType, good,
       "open " + R + "/nosuch/a.txt: no such file or directory"},
      {"trailing slash names a missing directory", "/music/__upload__/", kFormType, good,
       "open " + R + "/music/__upload__/a.txt: no such file or directory"},
      {"body cut off in the content", "/__upload__", kFormType, good.substr(0, 200000),
       "multipart: unexpected end of body in part content"},
      {"body cut off after the file part", "/__upload__", kFormType,
       filePart("a.txt", "complete") + "--XyZzY\r\nContent-Dis",
       "multipart: unexpected end of body in part headers"},
      {"connection lost midway", "/__upload__", kFormType, good.substr(0, 200000),
       "connection reset by peer", base::Error("connection reset by peer")},
      {"into a link that leads outside", "/out/__upload__", kFormType, good,
       "open " + R + "/out/a.txt: leads outside the served directory"},
      {"below a link that leads outside", "/out/deep/__upload__", kFormType, good,
       "open " + R + "/out/deep/a.txt: leads outside the served directory"},
      {"into a relative link that leads outside", "/rel-out/__upload__", kFormType, good,
       "open " + R + "/rel-out/a.txt: leads outside the served directory"},
      // The kernel's resolution beneath a directory refuses every absolute link.
      {"into an absolute link, even one into the root", "/abs-in/__upload__", kFormType, good,
       "open " + R + "/abs-in/a.txt: leads outside the served directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out;
    runUpload(root_.Dir(), c.path, c.contentType, c.body, out, 7000, c.endErr);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Text(), c.want);
    EXPECT_FALSE(out.rec.HeaderSent());
    EXPECT_EQ(out.rec.Body(), "");
    EXPECT_EQ(root_.Entries(), before_);
    EXPECT_EQ(root_.Read("root/old.txt"), "old");
    EXPECT_EQ(root_.Snapshot("outside"), outsideBefore_);
  }
}

TEST_F(UploadTest, StoresIntoAnUnreadableDropBox) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads anything; run as another user to test";
  ASSERT_EQ(::chmod(root_.Path("root/sub").c_str(), 0333), 0);
  Outcome out;
  runUpload(root_.Dir(), "/sub/__upload__", kFormType, filePart("in.txt", "dropped") + closing(),
            out);
  ::chmod(root_.Path("root/sub").c_str(), 0755);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.rec.Status(), 303);
  EXPECT_EQ(root_.Read("root/sub/in.txt"), "dropped");
}

// SwappingReader runs swap once the first half of the body has been read, as
// another process might between the start and the end of an upload.
class SwappingReader : public httpd::BodyReader {
 public:
  SwappingReader(std::string data, std::function<void()> swap)
      : half_(data.size() / 2), inner_(std::move(data), 4096), swap_(std::move(swap)) {}
  httpd::ReadResult Read(std::span<char> buf) override {
    if (swap_ && inner_.Consumed() >= half_) std::exchange(swap_, nullptr)();
    return inner_.Read(buf);
  }

 private:
  std::size_t half_;
  httpd::PieceBodyReader inner_;
  std::function<void()> swap_;
};

TEST_F(UploadTest, DirectorySwappedForALinkMidBodyKeepsTheFileInTheRoot) {
  std::string content;
  while (content.size() < 200000) content += awkwardContent();
  SwappingReader reader(filePart("a.txt", content) + closing(), [&] {
    std::filesystem::rename(root_.Path("root/sub"), root_.Path("root/sub-moved"));
    std::filesystem::create_directory_symlink(root_.Path("outside"), root_.Path("root/sub"));
  });
  httpd::Request r;
  r.method = "POST";
  r.path = "/sub/__upload__";
  r.header.Set("Content-Type", kFormType);
  r.body = &reader;
  httpd::ResponseRecorder rec;
  auto err = upload(rec, r, root_.Dir());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(root_.Read("root/sub-moved/a.txt") == content);
  EXPECT_EQ(root_.Snapshot("outside"), outsideBefore_);
}

// Share is an upload's share of the server's budget as a test sees it: it
// records what the upload tells, and drops it at the call numbered dropAt.
class Share final : public httpd::HeldMemory {
 public:
  explicit Share(int dropAt = 0) : dropAt_(dropAt) {}
  bool Hold(std::size_t bytes) override {
    if (++calls == dropAt_) dropped_ = true;
    if (dropped_) return false;
    if (calls == 1) first = bytes;
    most = std::max(most, bytes);
    last = bytes;
    return true;
  }
  bool HoldIfRoom(std::size_t bytes) override { return Hold(bytes); }
  std::size_t first = 0;
  std::size_t most = 0;
  std::size_t last = 0;
  int calls = 0;

 private:
  const int dropAt_;
  bool dropped_ = false;
};

// An upload's buffers start small, grow while the client fills them, up to
// two of 1 MiB, and count in the server's budget: given back when it ends,
// and an upload the budget drops ends with an error and stores nothing.
TEST_F(UploadTest, BuffersStartSmallGrowWithTheClientAndCountInTheBudget) {
  const std::string content(5 << 20, 'x');
  const std::string body = filePart("big.bin", content) + closing();
  {
    Share share;
    httpd::PieceBodyReader reader(body, 64 * 1024, {});
    httpd::Request r;
    r.method = "POST";
    r.path = "/music/__upload__";
    r.header.Set("Content-Type", kFormType);
    r.body = &reader;
    r.uploadMemory = &share;
    httpd::ResponseRecorder rec;
    ASSERT_FALSE(upload(rec, r, root_.Dir()));
    EXPECT_EQ(root_.Read("root/music/big.bin"), content);
    EXPECT_EQ(share.first, 64u * 1024) << "a client that stalls at once holds one small buffer";
    EXPECT_EQ(share.most, 2u << 20) << "a client that keeps up gets two of the write size";
    EXPECT_EQ(share.last, 0u);
  }
  {
    Share share(/*dropAt=*/3);
    Outcome out;
    httpd::PieceBodyReader reader(body, 64 * 1024, {});
    httpd::Request r;
    r.method = "POST";
    r.path = "/sub/__upload__";
    r.header.Set("Content-Type", kFormType);
    r.body = &reader;
    r.uploadMemory = &share;
    EXPECT_EQ(upload(out.rec, r, root_.Dir()).Text(),
              "upload: the server's upload buffers are full");
    EXPECT_EQ(root_.Entries(), entriesPlus("root/music/big.bin"));
  }
}

}  // namespace
}  // namespace tallowbin
