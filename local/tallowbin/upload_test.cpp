/*
 * Runs upload against a real directory tree and checks three things after a call: the failure it
 * returns, what the response recorder received, and what is on disk. The fixture builds a served
 * directory beside an outside one, with links between them, and records both before a test starts,
 * so a stray or missing entry shows up as a difference. Most tests assemble a multipart body from
 * part helpers and go through runUpload. Those that need their own body reader or memory budget
 * build the request themselves. Table-driven tests remove what a case stored, so that the next
 * case starts from the recorded state.
 */
#include "tallowbin/upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/core/held_memory.h"
#include "httpd/form/multipart_reader.h"
#include "httpd/http/response_recorder.h"
#include "httpd/testing/multipart_body.h"
#include "httpd/testing/piece_body_reader.h"
#include "tallowbin/served_root_test_util.h"

namespace tallowbin {
namespace {

// The same boundary is written out again in kFormType, in awkwardContent and in the bodies that
// are cut off by hand, so all of them must change together.
constexpr char kBoundary[] = "XyZzY";
constexpr char kFormType[] = "multipart/form-data; boundary=XyZzY";

using httpd::testutil::FormPart;
// Gives one part without the form's end, so parts can be joined in order. A body without closing()
// after them is a truncated form, which some failure cases rely on.
std::string filePart(const std::string& filename, const std::string& content) {
  return httpd::testutil::FormFilePart(kBoundary, filename, content);
}
std::string closing() { return httpd::testutil::FormEnd(kBoundary); }

// Bytes that look like the parts of a delimiter, and every byte value.
std::string awkwardContent() {
  // The full delimiter is CR LF followed by --XyZzY. The first near miss stops one letter short of
  // it, and the last has the whole of it but goes on with another Y, so neither may end the part.
  // With the 256 byte values this makes 280 bytes, doubled to 560.
  std::string s = "\r\n--XyZz\r\n-\r\n--XyZzYY\n--";
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s + s;
}

// What one call left behind. Each case declares a new one, so a status or header from an earlier
// case cannot be mistaken for its own.
struct Outcome {
  OperationFailure err;
  httpd::ResponseRecorder rec;
};

// Sends body as a POST, handed over in pieces of the given size. The default of 5 is shorter than
// the 9-byte delimiter, so a delimiter is always split across reads. endErr is what the body ends
// with once its data is used up; the empty default is an ordinary end.
void runUpload(const RootDir& root, const std::string& path, const std::string& contentType,
               std::string body, Outcome& out, std::size_t piece = 5, base::Error endErr = {}) {
  httpd::PieceBodyReader reader(std::move(body), piece, std::move(endErr));
  httpd::Request r;
  r.method = "POST";
  r.path = path;
  // An empty type leaves the header out altogether rather than sending it empty, which is how the
  // "no content type" case is made.
  if (!contentType.empty()) r.header.Set("Content-Type", contentType);
  // The request just points at the local reader, so upload has to be done with the body by the
  // time it returns.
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
    // Four links cover the ways out and in: out (absolute) and rel-out (relative) lead outside the
    // root, to-sub is relative and stays within it, and abs-in is absolute yet points back into
    // it. Of these, to-sub is the one an upload may pass through.
    ASSERT_EQ(::symlink(root_.Path("outside").c_str(), root_.Path("root/out").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", root_.Path("root/rel-out").c_str()), 0);
    ASSERT_EQ(::symlink("../sub", root_.Path("root/music/to-sub").c_str()), 0);
    ASSERT_EQ(::symlink(root_.Path("root/music").c_str(), root_.Path("root/abs-in").c_str()), 0);
    // Recorded last, so that the directories, files and links made above count as present from the
    // start.
    before_ = root_.Entries();
    outsideBefore_ = root_.Snapshot("outside");
  }
  // The listing a test expects after one new file. It is sorted again because the vectors are
  // compared element by element, and before_ is copied so that later cases still have the
  // untouched list.
  std::vector<std::string> entriesPlus(const std::string& added) const {
    auto v = before_;
    v.push_back(added);
    std::sort(v.begin(), v.end());
    return v;
  }

  testing::ServedRoot root_;
  std::vector<std::string> before_;
  // The state of the directory outside the root, compared after uploads that try to reach it
  // through a link.
  std::vector<std::string> outsideBefore_;
};

TEST_F(UploadTest, StoresTheFileAndRedirectsToItsDirectory) {
  struct Case {
    const char* what;
    std::string path, filename, stored, location;
  };
  // The stored name is what follows the last slash, so "../../x" sent to /sub/ becomes root/sub/x
  // and climbs nowhere. In the location, the question mark of d?x must come out as %3F, or a
  // browser would take the rest as a query.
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
    ASSERT_FALSE(out.err) << out.err.Status() << " " << out.err.Text();
    EXPECT_EQ(out.rec.Status(), 303);
    EXPECT_EQ(out.rec.SentHeader().Get("Location"), c.location);
    EXPECT_EQ(root_.Read(c.stored), content);
    // Comparing the whole listing also catches a temporary file left beside the stored one.
    EXPECT_EQ(root_.Entries(), entriesPlus(c.stored));
    // The next case expects before_ plus its own file, so this one has to go first.
    std::filesystem::remove(root_.Path(c.stored));
  }
}

TEST_F(UploadTest, StoresEveryFilePartAndSkipsOtherFields) {
  // The three fields ahead of the files each miss one condition: "note" has another name, a "file"
  // without a filename is a plain value, and "other" has a filename but the wrong field name. The
  // 100000 bytes of the first take about 25 pieces of 4096, so skipping has to work across reads.
  std::string body = FormPart(kBoundary, "name=\"note\"", std::string(100000, 'n')) +
                     FormPart(kBoundary, "name=\"file\"", "a value, not a file") +
                     FormPart(kBoundary, "name=\"other\"; filename=\"o.txt\"", "other field") +
                     filePart("first.txt", "first") + filePart("second.txt", awkwardContent()) +
                     FormPart(kBoundary, "name=\"note\"", "after") + closing();
  Outcome out;
  runUpload(root_.Dir(), "/music/__upload__", kFormType, body, out, 4096);
  ASSERT_FALSE(out.err) << out.err.Status() << " " << out.err.Text();
  EXPECT_EQ(out.rec.Status(), 303);
  EXPECT_EQ(out.rec.SentHeader().Get("Location"), "/music/");
  EXPECT_EQ(root_.Read("root/music/first.txt"), "first");
  EXPECT_EQ(root_.Read("root/music/second.txt"), awkwardContent());
  // entriesPlus adds a single path, so the second is appended here and the list sorted once more.
  auto want = entriesPlus("root/music/first.txt");
  want.push_back("root/music/second.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(root_.Entries(), want);
}

// The files of a form that can be stored are; the answer names each of the
// others, with the status of the first failure.
TEST_F(UploadTest, FilesThatCannotBeStoredAreNamedAndTheOthersStay) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string want;
    std::vector<std::string> stored;
  };
  // The status comes from the first failure, not the gravest or the last: "x/.." gives 400 and the
  // later old.txt, a 409 by itself, only adds a line to the text. In the last case all of b.txt's
  // bytes have arrived, yet it is not stored because the next part's head breaks off.
  const std::vector<Case> cases = {
      {"an existing name between two new ones",
       filePart("a.txt", "a") + filePart("old.txt", "new") + filePart("b.txt", "b") + closing(),
       409,
       "/old.txt: already exists",
       {"root/a.txt", "root/b.txt"}},
      {"a bad name, then an existing one",
       filePart("a.txt", "a") + filePart("x/..", "x") + filePart("old.txt", "new") + closing(),
       400,
       "invalid file name \"x/..\"\n/old.txt: already exists",
       {"root/a.txt"}},
      {"one name twice",
       filePart("a.txt", "first") + filePart("a.txt", "second") + closing(),
       409,
       "/a.txt: already exists",
       {"root/a.txt"}},
      {"cut off in the second file",
       filePart("a.txt", "a") + filePart("b.txt", std::string(100000, 'b')).substr(0, 50000),
       400,
       "/b.txt: multipart: unexpected end of body in part content",
       {"root/a.txt"}},
      {"cut off in the head of the part after the second file",
       filePart("a.txt", "a") + filePart("b.txt", "b") + "--XyZzY\r\nContent-Dis",
       400,
       "/b.txt: multipart: unexpected end of body in part headers",
       {"root/a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out;
    runUpload(root_.Dir(), "/__upload__", kFormType, c.body, out, 7000);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Status(), c.status);
    EXPECT_EQ(out.err.Text(), c.want);
    // Nothing may have been sent on failure, even when some files were stored, so that the caller
    // can still choose the status and write the answer.
    EXPECT_FALSE(out.rec.HeaderSent());
    auto want = before_;
    want.insert(want.end(), c.stored.begin(), c.stored.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(root_.Entries(), want);
    EXPECT_EQ(root_.Read("root/old.txt"), "old");
    // Where one name comes twice the first content must survive, which shows that the second part
    // did not replace it. Making one side a std::string compares the text rather than two
    // pointers.
    EXPECT_EQ(root_.Read("root/a.txt"), c.what == std::string("one name twice") ? "first" : "a");
    for (const std::string& f : c.stored) std::filesystem::remove(root_.Path(f));
  }
}

// Browsers escape '"', CR and LF in a file name (%22, %0D, %0A) and nothing
// else; a name with a line break is refused.
TEST_F(UploadTest, FileNamesAreDecodedAsBrowsersEncodeThem) {
  struct Case {
    const char* what;
    std::string sent, stored;  // stored "": refused
  };
  // Decoding is limited to the three escapes, so "100%25" keeps its %25 and "a%2Fb" is one name
  // with no directory part to drop.
  const std::vector<Case> cases = {
      {"double quotes", "say %22hi%22.txt", "say \"hi\".txt"},
      {"lower-case hex", "%22q%22", "\"q\""},
      {"other escapes stay", "100%25 %41%2F%zz%2%", "100%25 %41%2F%zz%2%"},
      {"an escaped slash is no slash", "a%2Fb", "a%2Fb"},
      {"a line feed", "two%0Alines", ""},
      {"a carriage return", "cr%0d.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out;
    runUpload(root_.Dir(), "/music/__upload__", kFormType, filePart(c.sent, "x") + closing(), out);
    if (c.stored.empty()) {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err.Status(), 400);
      // A line feed separates the failures in the text, so a refused name that contains one must
      // not bring it in raw and look like a second entry.
      EXPECT_EQ(out.err.Text().find('\n'), std::string::npos) << out.err.Text();
      EXPECT_EQ(root_.Entries(), before_);
      continue;
    }
    ASSERT_FALSE(out.err) << out.err.Status() << " " << out.err.Text();
    EXPECT_EQ(root_.Read("root/music/" + c.stored), "x");
    EXPECT_EQ(root_.Entries(), entriesPlus("root/music/" + c.stored));
    std::filesystem::remove(root_.Path("root/music/" + c.stored));
  }
}

// Existence is checked apart from the content, so the test does not depend on what Read gives for
// a missing file.
TEST_F(UploadTest, EmptyPartMakesAnEmptyFile) {
  Outcome out;
  runUpload(root_.Dir(), "/__upload__", kFormType, filePart("empty", "") + closing(), out);
  ASSERT_FALSE(out.err) << out.err.Status() << " " << out.err.Text();
  EXPECT_TRUE(root_.Has("root/empty"));
  EXPECT_EQ(root_.Read("root/empty"), "");
}

// Every failure answers with its status and text, writes nothing, and leaves
// the tree as it was: no file, no partial file, no temporary file. The text
// names the URL path, never where the root lies.
TEST_F(UploadTest, FailuresChangeNothing) {
  // Large enough that, at 7000 bytes a piece, a cut at 200000 falls inside the content after many
  // reads, when part of the file has already been taken in.
  const std::string good = filePart("a.txt", std::string(300000, 'z')) + closing();
  const std::string outside = ": leads outside the served directory";
  struct Case {
    const char* what;
    std::string path, contentType, body;
    int status;
    std::string want;
    // Set just for the lost connection, which uses the same 200000 bytes as the plain cut: the
    // reader's error must then appear in the text in place of "unexpected end of body".
    base::Error endErr = {};
  };
  // The temporary name has exactly 12 letters and digits after the prefix, so isUploadTempName
  // holds for it. With "/music/__upload__/" the directory part is /music/__upload__ itself, which
  // does not exist, hence 404 and not a file in music.
  const std::vector<Case> cases = {
      {"no content type", "/__upload__", "", good, 400,
       "request Content-Type isn't multipart/form-data"},
      {"not a form", "/__upload__", "text/plain", good, 400,
       "request Content-Type isn't multipart/form-data"},
      {"no file part", "/__upload__", kFormType, FormPart(kBoundary, "name=\"x\"", "1") + closing(),
       400, "http: no such file"},
      {"empty form", "/__upload__", kFormType, closing(), 400, "http: no such file"},
      {"unreadable form", "/__upload__", kFormType, "--XyZzY\r\nno colon\r\n\r\nx", 400,
       "multipart: malformed part header line \"no colon\""},
      {"name ends in a slash", "/__upload__", kFormType, filePart("dir/", "x") + closing(), 400,
       "invalid file name \"dir/\""},
      {"name is ..", "/__upload__", kFormType, filePart("a/..", "x") + closing(), 400,
       "invalid file name \"a/..\""},
      {"name is .", "/__upload__", kFormType, filePart(".", "x") + closing(), 400,
       "invalid file name \".\""},
      {"empty name", "/__upload__", kFormType, filePart("", "x") + closing(), 400,
       "invalid file name \"\""},
      {"the server's own temporary name", "/__upload__", kFormType,
       filePart(".tallowbin-upload-abcdef012345", "x") + closing(), 400,
       "invalid file name \".tallowbin-upload-abcdef012345\""},
      {"the page key's name", "/__upload__", kFormType,
       filePart("a/.tallowbin-key", "x") + closing(), 400,
       "invalid file name \"a/.tallowbin-key\""},
      {"the delete marker, whose links would delete the directory", "/__upload__", kFormType,
       filePart("__delete__", "x") + closing(), 400, "invalid file name \"__delete__\""},
      {"the upload marker, whose links would upload", "/__upload__", kFormType,
       filePart("dir/__upload__", "x") + closing(), 400, "invalid file name \"dir/__upload__\""},
      {"existing file", "/__upload__", kFormType, filePart("old.txt", "new") + closing(), 409,
       "/old.txt: already exists"},
      {"existing directory", "/__upload__", kFormType, filePart("sub", "x") + closing(), 409,
       "open /sub: is a directory"},
      {"missing directory", "/nosuch/__upload__", kFormType, good, 404,
       "open /nosuch/a.txt: no such file or directory"},
      {"trailing slash names a missing directory", "/music/__upload__/", kFormType, good, 404,
       "open /music/__upload__/a.txt: no such file or directory"},
      {"a file where a directory is named", "/old.txt/__upload__", kFormType, good, 404,
       "open /old.txt/a.txt: not a directory"},
      {"body cut off in the content", "/__upload__", kFormType, good.substr(0, 200000), 400,
       "/a.txt: multipart: unexpected end of body in part content"},
      {"body cut off after the file part", "/__upload__", kFormType,
       filePart("a.txt", "complete") + "--XyZzY\r\nContent-Dis", 400,
       "/a.txt: multipart: unexpected end of body in part headers"},
      {"connection lost midway", "/__upload__", kFormType, good.substr(0, 200000), 400,
       "/a.txt: connection reset by peer", base::Error("connection reset by peer")},
      {"into a link that leads outside", "/out/__upload__", kFormType, good, 403,
       "open /out/a.txt" + outside},
      {"below a link that leads outside", "/out/deep/__upload__", kFormType, good, 403,
       "open /out/deep/a.txt" + outside},
      {"into a relative link that leads outside", "/rel-out/__upload__", kFormType, good, 403,
       "open /rel-out/a.txt" + outside},
      // The kernel's resolution beneath a directory refuses every absolute link.
      {"into an absolute link, even one into the root", "/abs-in/__upload__", kFormType, good, 403,
       "open /abs-in/a.txt" + outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out;
    runUpload(root_.Dir(), c.path, c.contentType, c.body, out, 7000, c.endErr);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Status(), c.status);
    EXPECT_EQ(out.err.Text(), c.want);
    EXPECT_EQ(out.err.Text().find(root_.Root()), std::string::npos);
    EXPECT_FALSE(out.rec.HeaderSent());
    EXPECT_EQ(out.rec.Body(), "");
    EXPECT_EQ(root_.Entries(), before_);
    EXPECT_EQ(root_.Read("root/old.txt"), "old");
    // A refusal alone would not prove that nothing was written through the link, so the far side
    // is compared as well.
    EXPECT_EQ(root_.Snapshot("outside"), outsideBefore_);
  }
}

TEST_F(UploadTest, StoresIntoAnUnreadableDropBox) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads anything; run as another user to test";
  // Write and search permission without read: entries can be created in the directory but it
  // cannot be listed or opened for reading, so storing must not depend on either.
  ASSERT_EQ(::chmod(root_.Path("root/sub").c_str(), 0333), 0);
  Outcome out;
  runUpload(root_.Dir(), "/sub/__upload__", kFormType, filePart("in.txt", "dropped") + closing(),
            out);
  ::chmod(root_.Path("root/sub").c_str(), 0755);
  // The mode is already back to 0755 here. ASSERT returns from the test when it fails, and
  // restoring the mode after it would then leave the directory unreadable.
  ASSERT_FALSE(out.err) << out.err.Status() << " " << out.err.Text();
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
    // The exchange empties swap_ before the call, so the swap runs once, between two reads, at the
    // first read that finds half the data consumed.
    if (swap_ && inner_.Consumed() >= half_) std::exchange(swap_, nullptr)();
    return inner_.Read(buf);
  }

 private:
  // Must stay declared before inner_: members are initialised in this order, and data.size() has
  // to be read before data is moved into the reader.
  std::size_t half_;
  httpd::PieceBodyReader inner_;
  std::function<void()> swap_;
};

TEST_F(UploadTest, DirectorySwappedForALinkMidBodyKeepsTheFileInTheRoot) {
  std::string content;
  while (content.size() < 200000) content += awkwardContent();
  // The directory moves away and a link to the outside takes over its name. An upload that looked
  // the path up again to finish would now follow that link, while one that keeps to the directory
  // it opened ends up in sub-moved.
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
  OperationFailure err = upload(rec, r, root_.Dir());
  ASSERT_FALSE(err) << err.Text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print some 200 KB of binary content.
  EXPECT_TRUE(root_.Read("root/sub-moved/a.txt") == content);
  EXPECT_EQ(root_.Snapshot("outside"), outsideBefore_);
}

// Share is an upload's share of the server's budget as a test sees it: it
// records what the upload tells, and drops it at the call numbered dropAt.
class Share final : public httpd::HeldMemory {
 public:
  // calls is raised before it is compared, so the first call is number 1 and the default of 0
  // never drops the upload.
  explicit Share(int dropAt = 0) : dropAt_(dropAt) {}
  bool Hold(std::size_t bytes) override {
    if (++calls == dropAt_) dropped_ = true;
    // A drop is final: later calls are refused too, and refused amounts stay out of first, most
    // and last.
    if (dropped_) return false;
    if (calls == 1) first = bytes;
    most = std::max(most, bytes);
    // Each call states the total held at that moment, not an increase, which is why a final 0
    // means that everything was given back.
    last = bytes;
    return true;
  }
  // Counts as a call like Hold, so dropAt numbers both kinds together.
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
  // At 5 MiB, or 80 pieces of 64 KiB, the file is long enough for the buffers to reach their full
  // size.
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
    // The form reader's buffer counts beside the file's.
    EXPECT_EQ(share.first, 64u * 1024 + httpd::kMultipartChunk)
        << "a client that stalls at once holds one small buffer";
    EXPECT_EQ(share.most, (2u << 20) + httpd::kMultipartChunk)
        << "a client that keeps up gets two of the write size";
    EXPECT_EQ(share.last, 0u);
  }
  {
    // Two calls are granted and the third is refused, so the upload is dropped after it has begun
    // holding memory, not turned away at the start.
    Share share(/*dropAt=*/3);
    Outcome out;
    httpd::PieceBodyReader reader(body, 64 * 1024, {});
    httpd::Request r;
    r.method = "POST";
    r.path = "/sub/__upload__";
    r.header.Set("Content-Type", kFormType);
    r.body = &reader;
    r.uploadMemory = &share;
    const OperationFailure failed = upload(out.rec, r, root_.Dir());
    EXPECT_EQ(failed.Status(), 503);
    EXPECT_EQ(failed.Text(), "/sub/big.bin: upload: the server's upload buffers are full");
    // big.bin in music is left from the first half of the test. Nothing may have been added in
    // sub, neither the file nor a temporary one.
    EXPECT_EQ(root_.Entries(), entriesPlus("root/music/big.bin"));
  }
}

}  // namespace
}  // namespace tallowbin
