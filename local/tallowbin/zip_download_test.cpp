// The folder as a zip, in-process: which requests ask for one, the archive's
// name, what the walk lists and leaves out, the pieces' methods and bytes,
// and a file that shrinks half-way.
#include "tallowbin/zip_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/http/response_recorder.h"
#include "httpd/testing/temp_dir.h"
#include "tallowbin/zip_piece.h"
#include "tallowbin/zip_tree_walk.h"
#include "zip/testing/archive_readers.h"

namespace tallowbin {
namespace {

using httpd::testutil::TempDir;
using zip::testing::randomBytes;
using zip::testing::text;

UniqueFd openDir(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The descriptor is shared because ZipPiece holds its file through a shared_ptr. The result of
// open goes unchecked here, so a bad path first shows when a piece reads from it.
std::shared_ptr<const UniqueFd> openFile(const std::string& path) {
  return std::make_shared<const UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The query is split at each "&" and every part is compared whole and byte for byte. Hence
// "download=zipx" and "xdownload=zip" fail, case counts, and "download%3Dzip" fails because
// nothing is percent-decoded first.
TEST(ZipDownload, WhichRequestsAskForAZip) {
  struct Case {
    const char* method;
    const char* query;
    bool want;
  } cases[] = {
      {"GET", "download=zip", true},   {"GET", "a=1&download=zip", true},
      {"GET", "download=zip&b", true}, {"GET", "", false},
      {"GET", "download=zipx", false}, {"GET", "xdownload=zip", false},
      {"GET", "download=ZIP", false},  {"GET", "download%3Dzip", false},
      {"POST", "download=zip", false}, {"DELETE", "download=zip", false},
  };
  for (const Case& c : cases) {
    httpd::Request r;
    r.method = c.method;
    r.rawQuery = c.query;
    EXPECT_EQ(isZipDownload(r), c.want) << c.method << " ?" << c.query;
  }
}

// The fallback takes one "_" per replaced byte, not per character: the two-byte "ü" and "ß" make
// "Gr____e". A quote, backslash or control byte brings in filename* even in an ASCII name, while a
// space is plain and does not. In "a\r\nb;c" the ";" may stay inside the quoted fallback but
// becomes %3B in filename*.
TEST(ZipDownload, DispositionNamesTheFolderWithAnAsciiFallback) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"music", "attachment; filename=\"music.zip\""},
      {"a b", "attachment; filename=\"a b.zip\""},
      {"say \"hi\"\\",
       "attachment; filename=\"say _hi__.zip\"; filename*=UTF-8''say%20%22hi%22%5C.zip"},
      {"Grüße", "attachment; filename=\"Gr____e.zip\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.zip"},
      {"日本", "attachment; filename=\"______.zip\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.zip"},
      {"a\r\nb;c", "attachment; filename=\"a__b;c.zip\"; filename*=UTF-8''a%0D%0Ab%3Bc.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(zipDisposition(c.name), c.want) << c.name;
}

TEST(ZipTreeWalk, ListsEachDirectoryBeforeItsEntriesAndLeavesOutWhatLeadsAway) {
  TempDir t;
  ASSERT_TRUE(t.MakeDir("outside"));
  ASSERT_TRUE(t.WriteFile("outside/secret", "s"));
  ASSERT_TRUE(t.MakeDir("top"));
  ASSERT_TRUE(t.MakeDir("top/a"));
  ASSERT_TRUE(t.MakeDir("top/a/b"));
  ASSERT_TRUE(t.WriteFile("top/a/b/f", "deep"));
  ASSERT_TRUE(t.WriteFile("top/g", "top file"));
  ASSERT_TRUE(t.Symlink("a/b/f", "top/in-file"));
  ASSERT_TRUE(t.Symlink("a", "top/in-dir"));
  ASSERT_TRUE(t.Symlink("../outside/secret", "top/out-rel"));
  // This link points at a file inside top, yet it is expected to be left out: being absolute is
  // enough, wherever it leads.
  ASSERT_TRUE(t.Symlink(t.Abs("top/g"), "top/absolute"));
  // From top/a/b this resolves to top itself, so following it would never end. The walk also
  // reaches it through in-dir, which is a link to a, and so it is skipped twice.
  ASSERT_TRUE(t.Symlink("../..", "top/a/b/loop"));
  ASSERT_TRUE(t.Symlink("nowhere", "top/dangling"));
  ASSERT_EQ(::mkfifo(t.Abs("top/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(t.WriteFile("top/.tallowbin-key", "k"));

  // The second argument replaces the directory's own name: entries start with "p/", not "top/".
  ZipTreeWalk walk(openDir(t.Abs("top")), "p");
  std::vector<std::string> names;
  ZipTreeWalk::Item item;
  while (walk.Next(item)) {
    names.push_back(item.name);
    if (!item.dir) {
      char c;
      EXPECT_EQ(::read(item.fd.Get(), &c, 1), 1) << item.name << " is open for reading";
    }
    // Each directory comes before what lies beneath it.
    std::string parent = item.name.substr(0, item.name.rfind('/', item.name.size() - 2) + 1);
    // The search for the parent starts at size - 2 to step over a directory's trailing slash:
    // "p/a/" gives "p/" and "p/a/b/f" gives "p/a/b/". For "p/" nothing is found, npos + 1 wraps to
    // 0 and the parent is empty, so the root is exempt.
    if (item.name != "p/") {
      EXPECT_NE(std::find(names.begin(), names.end(), parent), names.end()) << item.name;
    }
  }
  // Entries come in whatever order the directory is read, so only the sorted set can be compared.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want = {
      "p/",        "p/a/",        "p/a/b/",       "p/a/b/f",   "p/g",
      "p/in-dir/", "p/in-dir/b/", "p/in-dir/b/f", "p/in-file",
  };
  EXPECT_EQ(names, want);
  // out-rel, absolute, dangling and the loop: the FIFO and the key are not counted.
  EXPECT_EQ(walk.Skipped(), 5u) << "in-dir/b/loop counts as well";
}

TEST(ZipPiece, MethodsAndBytesOfEachKindOfPiece) {
  TempDir t;
  // This makes four pieces: three full ones and a last one of 100 bytes.
  ASSERT_TRUE(t.WriteFile("text", text(3 * ZipPiece::kSize + 100)));
  ASSERT_TRUE(t.WriteFile("noise", randomBytes(ZipPiece::kSize, 1)));
  ASSERT_TRUE(t.WriteFile("small", text(1000)));
  ASSERT_TRUE(t.WriteFile("tiny", "ab"));
  ASSERT_TRUE(t.WriteFile("empty", ""));

  // A trial deflates only if the output is at most length - length / 32. For "small" the limit is
  // 1000 - 31 = 969 bytes; for "tiny" it is 2 - 0 = 2, which no deflate stream of two literals
  // meets. "empty" is stored before the deflater is called.
  struct Case {
    const char* file;
    ZipMethod want;
  } trials[] = {
      {"noise", ZipMethod::kStored},
      {"small", ZipMethod::kDeflated},
      {"tiny", ZipMethod::kStored},  // too short to shrink
      {"empty", ZipMethod::kStored},
  };
  for (const Case& c : trials) {
    ZipPiece p;
    p.fd = openFile(t.Abs(c.file));
    p.length = t.ReadFile(c.file).size();
    // These are the flags addFile sets on a file of at most kSize bytes whose name is not
    // compressed media.
    p.whole = p.last = p.trial = true;
    p.Prepare();
    ASSERT_FALSE(p.err) << c.file << ": " << p.err.Text();
    EXPECT_EQ(p.method, c.want) << c.file;
    const std::string content = t.ReadFile(c.file);
    // The CRC covers the file's content, not the archive's bytes, so it must match for deflated
    // pieces too.
    EXPECT_EQ(p.crc, crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    if (p.method == ZipMethod::kStored) {
      EXPECT_EQ(p.out, content) << c.file;
    }
  }

  // The pieces of a long file, deflated apart (out of order here), are one
  // raw deflate stream that inflates to the file.
  const std::string content = t.ReadFile("text");
  std::vector<ZipPiece> pieces(4);
  // The index is unsigned, so it is tested before the decrement: the body sees 3, 2, 1, 0. Order
  // does not matter because Prepare reads each piece's dictionary from the file, not from the
  // piece before.
  for (std::size_t i = pieces.size(); i-- > 0;) {
    ZipPiece& p = pieces[i];
    p.fd = openFile(t.Abs("text"));
    p.offset = i * ZipPiece::kSize;
    p.length = std::min<std::size_t>(ZipPiece::kSize, content.size() - p.offset);
    p.last = i + 1 == pieces.size();
    // Without a trial Prepare keeps the caller's method, so all pieces must be given the same one
    // to join into one stream.
    p.method = ZipMethod::kDeflated;
    p.Prepare();
    ASSERT_FALSE(p.err) << p.err.Text();
  }
  std::string stream;
  for (const ZipPiece& p : pieces) stream += p.out;
  EXPECT_LT(stream.size(), content.size() / 4);
  z_stream z{};
  // Negative window bits select raw deflate, without zlib header or checksum, with a window of
  // 2^15 bytes.
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  // The spare byte lets a stream that inflates to one byte too many show up in the size.
  std::string back(content.size() + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(back.data());
  z.avail_out = static_cast<uInt>(back.size());
  // Z_STREAM_END needs the final bit on the last piece. Were it set on an earlier one, inflate
  // would stop there and the result would be too short.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  back.resize(back.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_TRUE(back == content) << "the pieces inflate to " << back.size() << " bytes";

  // A piece past the file's end: the file shrank since it was stated.
  ZipPiece past;
  past.fd = openFile(t.Abs("small"));
  // The range ends at 1500 in a file of 1000 bytes: 500 bytes can be read, then the read returns
  // nothing and readFully gives EIO.
  past.offset = 500;
  past.length = 1000;
  past.Prepare();
  EXPECT_TRUE(past.err);
}

// Only the text after the last dot counts, in lower case: "d.tar.gz" matches by "gz", "b.jpg.txt"
// does not match, and "jpg" has no dot at all.
TEST(ZipPiece, CompressedMediaByName) {
  for (const char* name : {"a.jpg", "b.JPEG", "dir.x/c.mp4", "d.tar.gz", "e.zip", "f.WebM"}) {
    EXPECT_TRUE(isCompressedMediaName(name)) << name;
  }
  for (const char* name : {"a.txt", "jpg", "b.jpg.txt", "c.", "photos.jpgx", ".svg"}) {
    EXPECT_FALSE(isCompressedMediaName(name)) << name;
  }
}

// ShrinkingRecorder truncates a file when the archive's first bytes arrive,
// as another writer might while the client is at them.
class ShrinkingRecorder : public httpd::ResponseRecorder {
 public:
  // An empty path turns the truncation off.
  explicit ShrinkingRecorder(std::string path) : path_(std::move(path)) {}
  httpd::WriteResult Write(std::string_view b) override {
    if (!path_.empty()) {
      EXPECT_EQ(::truncate(path_.c_str(), 1000), 0);
      // Clearing the path makes the truncation happen once, on the first write only.
      path_.clear();
    }
    return ResponseRecorder::Write(b);
  }
  // The call is only recorded, so the test can still look at the status and body afterwards.
  void Abort() override { aborted = true; }
  bool aborted = false;

 private:
  std::string path_;
};

TEST(ZipDownload, FileThatShrinksHalfWayAbortsTheResponse) {
  TempDir t;
  ASSERT_TRUE(t.MakeDir("big"));
  // The file is longer than kSize, so it is read in several pieces, and those read after the
  // truncation find their bytes gone.
  ASSERT_TRUE(t.WriteFile("big/noise.bin", randomBytes(4 * ZipPiece::kSize, 2)));
  auto root = std::make_shared<const RootDir>(t.Path());
  // Falling through to the inner handler would itself fail the test.
  httpd::Handler h = zipDownload([](httpd::ResponseWriter&, httpd::Request&) { FAIL(); }, root);

  ShrinkingRecorder w(t.Abs("big/noise.bin"));
  httpd::Request r;
  r.method = "GET";
  // The trailing slash is required: without it zipDownload hands the request to the inner handler.
  r.path = r.target = "/big/";
  r.rawQuery = "download=zip";
  h(w, r);
  EXPECT_TRUE(w.aborted);
  // The head goes out before the walk starts, so a later read error cannot change the status; only
  // the abort tells the client.
  EXPECT_EQ(w.Status(), 200);
  // The central directory's end never went out.
  EXPECT_EQ(w.Body().find("PK\x05\x06"), std::string::npos);

  // Untouched, the same folder ends with the end record.
  ASSERT_TRUE(t.WriteFile("big/noise.bin", randomBytes(4 * ZipPiece::kSize, 2)));
  // The first request left the file at 1000 bytes, which is why it had to be written again before
  // this one.
  ShrinkingRecorder whole("");
  h(whole, r);
  EXPECT_FALSE(whole.aborted);
  EXPECT_NE(whole.Body().find("PK\x05\x06"), std::string::npos);
  EXPECT_EQ(whole.SentHeader().Get("Content-Type"), "application/zip");
}

}  // namespace
}  // namespace tallowbin
