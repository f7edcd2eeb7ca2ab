// Uploads that keep a folder's relative path (field "path") and the making of
// folders (field "mkdir"), driven through upload() as the upload tests do.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/http/response_recorder.h"
#include "httpd/testing/multipart_body.h"
#include "httpd/testing/piece_body_reader.h"
#include "tallowbin/served_root_test_util.h"
#include "tallowbin/upload.h"

namespace tallowbin {
namespace {

// The boundary stands here, in kFormType and, written by hand, in the garbled body of
// AFileNotStoredTakesTheFoldersMadeForItAlong. The three must change together, or the parts no
// longer match the Content-Type.
constexpr char kBoundary[] = "XyZzY";
constexpr char kFormType[] = "multipart/form-data; boundary=XyZzY";

std::string field(const std::string& name, const std::string& value) {
  return httpd::testutil::FormPart(kBoundary, "name=\"" + name + "\"", value);
}
std::string filePart(const std::string& filename, const std::string& content) {
  return httpd::testutil::FormFilePart(kBoundary, filename, content);
}
std::string closing() { return httpd::testutil::FormEnd(kBoundary); }

// A refusal comes back in err and leaves rec as it was made; a success leaves err false and puts
// the redirect in rec. The tests therefore look at err first.
struct Outcome {
  OperationFailure err;
  httpd::ResponseRecorder rec;
};

// The reader and the request live only for this call, and r.body points at the reader, so the
// caller's out is all that outlasts it.
void runUpload(const RootDir& root, const std::string& path, std::string body, Outcome& out) {
  httpd::PieceBodyReader reader(std::move(body), 7);
  httpd::Request r;
  r.method = "POST";
  r.path = path;
  r.header.Set("Content-Type", kFormType);
  r.body = &reader;
  out.err = upload(out.rec, r, root);
}

class FolderUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Mkdir("root/music");
    root_.Write("root/old.txt", "old");
    root_.Mkdir("outside");
    ASSERT_EQ(::symlink(root_.Path("outside").c_str(), root_.Path("root/out").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", root_.Path("root/music/up").c_str()), 0);
    // Taken last, so that it covers everything the fixture makes; an entry added below this line
    // would count as a change made by the upload.
    before_ = root_.Entries();
  }
  std::vector<std::string> entriesPlus(std::vector<std::string> added) const {
    // Vectors compare place by place, so the sum is sorted again and added may come in any order.
    auto v = before_;
    v.insert(v.end(), added.begin(), added.end());
    std::sort(v.begin(), v.end());
    return v;
  }

  testing::ServedRoot root_;
  std::vector<std::string> before_;
};

TEST_F(FolderUploadTest, KeepsTheRelativePathAndMakesTheFoldersOnTheWay) {
  struct Case {
    const char* what;
    std::string url, relPath;
    // Parents come before their children and the file comes last: the test reads back() and
    // removes from the end.
    std::vector<std::string> added;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"new folders in the root",
       "/__upload__",
       "photos/2019/a b.jpg",
       {"root/photos/", "root/photos/2019/", "root/photos/2019/a b.jpg"},
       "/"},
      {"an existing folder is used", "/__upload__", "music/x.txt", {"root/music/x.txt"}, "/"},
      {"beneath the URL's directory",
       "/music/__upload__",
       "live/set.flac",
       {"root/music/live/", "root/music/live/set.flac"},
       "/music/"},
      {"a path of one element is a name",
       "/music/__upload__",
       "plain.txt",
       {"root/music/plain.txt"},
       "/music/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out;
    // The part's own filename is not what names the file.
    runUpload(root_.Dir(), c.url,
              field("path", c.relPath) + filePart("ignored", "bytes") + closing(), out);
    // A failed ASSERT leaves the whole test, so no later case runs on a root in an unexpected
    // state.
    ASSERT_FALSE(out.err) << out.err.Status() << " " << out.err.Text();
    EXPECT_EQ(out.rec.Status(), 303);
    // The redirect leads to the URL's directory, not to the folder just made: photos/2019/a b.jpg
    // sent to /__upload__ answers with "/".
    EXPECT_EQ(out.rec.SentHeader().Get("Location"), c.location);
    EXPECT_EQ(root_.Read(c.added.back()), "bytes");
    EXPECT_EQ(root_.Entries(), entriesPlus(c.added));
    // The cases share one root, so each must leave it as it was. remove takes a folder only when
    // it is empty and throws otherwise, hence the backward walk: a b.jpg, then photos/2019/, then
    // photos/.
    for (auto it = c.added.rbegin(); it != c.added.rend(); ++it)
      std::filesystem::remove(root_.Path(*it));
  }
}

// The first file uses up the path and lands in f/one.txt. The second has no path field before it,
// so its own filename counts, cut to the last element: sub/two.txt is stored as two.txt in the
// root, and no folder sub appears.
TEST_F(FolderUploadTest, APathIsForTheOneFileAfterIt) {
  Outcome out;
  runUpload(root_.Dir(), "/__upload__",
            field("path", "f/one.txt") + filePart("one.txt", "1") + filePart("sub/two.txt", "2") +
                closing(),
            out);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(root_.Entries(), entriesPlus({"root/f/", "root/f/one.txt", "root/two.txt"}));
}

TEST_F(FolderUploadTest, RefusesPathsThatLeaveTheFolderOrNameNoFileAndChangesNothing) {
  struct Case {
    const char* what;
    std::string url, relPath;
    int status;
  };
  const std::string longName(NAME_MAX + 1, 'n');
  // Each round adds nine bytes, an element of eight and its slash, so no single element is too
  // long and only the total can be the reason for the refusal. With a PATH_MAX of 4096 the loop
  // ends after 456 rounds, at 4104 bytes.
  std::string longPath;
  while (longPath.size() <= PATH_MAX) longPath += "abcdefgh/";
  longPath += "f";
  // From /music/, a/../../x.txt would end at /x.txt, still inside the root, and is refused all the
  // same: a path may not leave the URL's directory. The NUL case passes its length, 9, because the
  // literal alone would end at the NUL and send just "a".
  const std::vector<Case> cases = {
      {"climbs", "/__upload__", "../x.txt", 400},
      {"climbs from within", "/music/__upload__", "a/../../x.txt", 400},
      {"absolute", "/__upload__", "/tmp/x.txt", 400},
      {"doubled slash", "/__upload__", "a//x.txt", 400},
      {"ends in a slash", "/__upload__", "a/", 400},
      {"empty", "/__upload__", "", 400},
      {"a dot element", "/__upload__", "a/./x.txt", 400},
      {"an upload marker on the way", "/__upload__", "__upload__/x.txt", 400},
      {"a delete marker as the name", "/__upload__", "a/__delete__", 400},
      {"the server's own file", "/__upload__", ".tallowbin-key", 400},
      {"an upload's temporary name", "/__upload__", "a/.tallowbin-upload-0123456789ab", 400},
      {"a line feed", "/__upload__", "a\nb/x.txt", 400},
      {"a NUL", "/__upload__", std::string("a\0b/x.txt", 9), 400},
      {"an element too long", "/__upload__", "a/" + longName, 400},
      {"a path too long", "/__upload__", longPath, 400},
      {"through a link out of the root", "/__upload__", "out/x.txt", 403},
      {"through a link that climbs", "/music/__upload__", "up/x.txt", 403},
      {"a file on the way", "/__upload__", "old.txt/x.txt", 404},
      {"the name exists", "/__upload__", "old.txt", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out;
    runUpload(root_.Dir(), c.url, field("path", c.relPath) + filePart("x.txt", "x") + closing(),
              out);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Status(), c.status) << out.err.Text();
    // The text is meant for the client, so it must not tell where the root lies on the server.
    EXPECT_EQ(out.err.Text().find(root_.Root()), std::string::npos) << out.err.Text();
    EXPECT_EQ(out.rec.Status(), 200) << "nothing written";
    EXPECT_EQ(root_.Entries(), before_);
    // The entries are compared by name, so an old.txt overwritten in place would show only here.
    EXPECT_EQ(root_.Read("root/old.txt"), "old");
  }
}

// In both bodies the path field arrives whole, since substr cuts the file part alone, and the
// failure comes after it. So new/ and new/deeper/ must not remain, and beneath music/ no new/
// either.
TEST_F(FolderUploadTest, AFileNotStoredTakesTheFoldersMadeForItAlong) {
  // Cut off after the file's content, and garbled: neither is stored, and
  // neither leaves a folder behind; a folder that was there stays.
  const std::vector<std::string> bodies = {
      field("path", "new/deeper/x.txt") + filePart("x.txt", "partial").substr(0, 60),
      field("path", "music/new/x.txt") + filePart("x.txt", "whole") + "--XyZzY\r\nbroken",
  };
  for (const auto& body : bodies) {
    Outcome out;
    runUpload(root_.Dir(), "/__upload__", body, out);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(root_.Entries(), before_) << out.err.Text();
  }
}

TEST_F(FolderUploadTest, MakesFolders) {
  struct Case {
    const char* what;
    std::string url, name;
    std::vector<std::string> added;
  };
  const std::vector<Case> cases = {
      {"in the root", "/__upload__", "new", {"root/new/"}},
      {"with folders on the way",
       "/music/__upload__",
       "a b/c",
       {"root/music/a b/", "root/music/a b/c/"}},
      {"beneath an existing folder", "/__upload__", "music/inner", {"root/music/inner/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out;
    // The body holds no file part: the mkdir field alone has to make the folder and answer with
    // the redirect.
    runUpload(root_.Dir(), c.url, field("mkdir", c.name) + closing(), out);
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.rec.Status(), 303);
    EXPECT_EQ(root_.Entries(), entriesPlus(c.added));
    // Innermost first again: a b/c/ has to go before a b/ can.
    for (auto it = c.added.rbegin(); it != c.added.rend(); ++it)
      std::filesystem::remove(root_.Path(*it));
  }
}

TEST_F(FolderUploadTest, RefusesFoldersAndChangesNothing) {
  struct Case {
    const char* what;
    std::string name;
    int status;
  };
  // The link out counts as a taken name when it is the last element (409), but is refused as a way
  // through (403 for out/x). The ".." in n/../old.txt/x gives 400, not the 404 of old.txt/x, and
  // no folder n may remain.
  const std::vector<Case> cases = {
      {"exists as a folder", "music", 409},
      {"exists as a file", "old.txt", 409},
      {"exists as a link", "out", 409},
      {"empty", "", 400},
      {"climbs", "../x", 400},
      {"a marker", "__delete__", 400},
      {"through a link out of the root", "out/x", 403},
      {"a file on the way, after a new folder", "n/../old.txt/x", 400},
      {"a file on the way", "old.txt/x", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out;
    runUpload(root_.Dir(), "/__upload__", field("mkdir", c.name) + closing(), out);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Status(), c.status) << out.err.Text();
    EXPECT_EQ(root_.Entries(), before_);
  }
}

}  // namespace
}  // namespace tallowbin
