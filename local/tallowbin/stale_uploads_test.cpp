/*
 * Checks the removal of stale upload files by two routes: a direct call for a directory, and a
 * listing requested from the handler. Each test fills a temporary root, sets entries back in time
 * with age, triggers the removal and asks exists which names are left. Ageing has to follow
 * writing, because a write sets the modification time to the present again.
 */
#include "tallowbin/stale_uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "httpd/http/response_recorder.h"
#include "httpd/testing/temp_dir.h"
#include "tallowbin/handler.h"
#include "tallowbin/upload_temp_name.h"

namespace tallowbin {
namespace {

class StaleUploads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.Ok()); }

  // lstat looks at the entry itself, so a link counts as present whatever has become of its
  // target.
  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(root_.Abs(rel).c_str(), &st) == 0;
  }
  // age sets the entry's modification time to seconds ago.
  void age(const std::string& rel, long seconds) const {
    const timespec t{std::time(nullptr) - seconds, 0};
    const timespec times[2] = {t, t};
    // Links are not followed here, so ageing a link leaves the time of its target as it was.
    ASSERT_EQ(::utimensat(AT_FDCWD, root_.Abs(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  // old and fresh are the ages just past and just short of stale.
  static constexpr long kOld = kStaleUploadAge.count() + 5;
  // With a limit of 3600 seconds kOld is 3605 and kFresh 3540, which leaves a slow run a minute
  // before the fresh file would turn stale.
  static constexpr long kFresh = kStaleUploadAge.count() - 60;

  httpd::testutil::TempDir root_;
};

TEST_F(StaleUploads, StartUpRemovesOnlyStaleTemporaryFilesOfTheRoot) {
  const std::string temp(kUploadTempPrefix);
  ASSERT_TRUE(root_.MakeDir("sub"));
  ASSERT_TRUE(root_.MakeDir(temp + "dir"));
  // A name matches when 12 lower-case letters or digits follow the prefix: stale0000000 has 12,
  // stale00000000 has 13, and Mine-0000000 has 12 but with a capital and a dash.
  struct Entry {
    std::string rel;
    long age;
    bool removed;
  } entries[] = {
      {temp + "stale0000000", kOld, true},
      {temp + "being0writer", kFresh, false},  // an upload still being written
      {"notes.txt", kOld, false},
      {".tallowbin-other", kOld, false},
      {"sub/" + temp + "deeper000000", kOld, false},  // start-up looks at the root only
      {temp + "Mine-0000000", kOld, false},           // a user's name, not the server's
      {temp + "stale00000000", kOld, false},
  };
  for (const Entry& e : entries) {
    ASSERT_TRUE(root_.WriteFile(e.rel, "x")) << e.rel;
    age(e.rel, e.age);
  }
  // The link's name has the right form and its age is past the limit, so its type alone keeps it.
  ASSERT_TRUE(root_.Symlink("notes.txt", temp + "link00000000"));
  age(temp + "link00000000", kOld);
  age(temp + "dir", kOld);

  removeStaleUploads(root_.Path());
  for (const Entry& e : entries) EXPECT_EQ(exists(e.rel), !e.removed) << e.rel;
  EXPECT_TRUE(exists(temp + "link00000000")) << "only regular files are removed";
  EXPECT_TRUE(exists(temp + "dir"));
  removeStaleUploads(root_.Abs("nosuch"));  // a missing directory is no failure
}

TEST_F(StaleUploads, ListingsHideTemporaryFilesAndRemoveStaleOnes) {
  const std::string temp(kUploadTempPrefix);
  ASSERT_TRUE(root_.MakeDir("music"));
  ASSERT_TRUE(root_.WriteFile("music/song.mp3", "x"));
  ASSERT_TRUE(root_.WriteFile("music/" + temp + "stale0000000", "partial"));
  ASSERT_TRUE(root_.WriteFile("music/" + temp + "being0writer", "partial"));
  age("music/" + temp + "stale0000000", kOld);

  const httpd::Handler h = fserve(root_.Path());
  auto get = [&](const std::string& path) {
    httpd::Request r;
    r.method = "GET";
    r.path = path;
    r.target = path;
    httpd::ResponseRecorder w;
    h(w, r);
    return w;
  };
  // The request for the listing is what triggers the removal; nothing else in this test calls for
  // it.
  httpd::ResponseRecorder listing = get("/music/");
  EXPECT_EQ(listing.Body(), "<pre>\n<a href=\"song.mp3\">song.mp3</a>\n</pre>\n");
  EXPECT_FALSE(exists("music/" + temp + "stale0000000"));
  EXPECT_TRUE(exists("music/" + temp + "being0writer"));
  // The unfinished upload is still on disk, yet asking for it by name gets a 404.
  httpd::ResponseRecorder partial = get("/music/" + temp + "being0writer");
  EXPECT_EQ(partial.Status(), 404);
  EXPECT_EQ(partial.Body(), "404 page not found\n");
}

}  // namespace
}  // namespace tallowbin
