/*
 * Exercises the handler made by FileServer against real files in a temporary directory, in process
 * and without a network connection. The fixture's helpers lay out files, directories and links and
 * pin modification times, so that expected dates are known. A test then passes a target through
 * Serve or ServeWith, which build a Request, run the handler on a ResponseRecorder and hand the
 * recorder back for checks of status, sent fields and body. Order matters in the setup: a
 * directory's time has to be set after its entries are made, and permissions are taken away after
 * the content is written.
 */
#include "httpd/static/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "httpd/core/request_memo.h"
#include "httpd/http/http_date.h"
#include "httpd/http/response_recorder.h"

namespace httpd {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// HTTP dates carry whole seconds, so the extra half second checks that the server drops the
// fraction: a file at kMod + 0.5 has to be reported, and compared, as kMod.
constexpr std::int64_t kMod = 1700000000;  // the fixtures' modification time (plus half a second)

// OffsetBytes returns n bytes made of 10-byte lines "000000120\n" that each
// state their own offset, so the expected bytes of any range are known.
std::string OffsetBytes(std::size_t n) {
  // Nine digits and a newline make 10 bytes, so byte k lies in the line that states k rounded down
  // to a multiple of 10. For n = 1000 the last line is "000000990\n".
  std::string s;
  // Holds the 10 characters and the terminating NUL with room to spare; offsets of more than nine
  // digits would make the lines longer and break the 10-byte step.
  char line[16];
  for (std::size_t off = 0; s.size() < n; off += 10) {
    std::snprintf(line, sizeof line, "%09zu\n", off);
    s += line;
  }
  // Cuts the last line when n is not a multiple of 10, so the result has exactly n bytes.
  s.resize(n);
  return s;
}

// Names of the fields of a header map, in order.
std::vector<std::string> Names(const HeaderMap& h) {
  // Names come out with duplicates kept, so comparing the whole vector also catches a field that
  // was sent twice or not expected.
  std::vector<std::string> out;
  for (const auto& f : h.Fields()) out.push_back(f.first);
  return out;
}

// Gives a test its own directory base_ with the served directory root_ inside it. The level
// between them lets a test put a file beside the root and check that it cannot be reached.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/file-server-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // The error_code overloads keep a cleanup problem from throwing out of TearDown.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(base_, ec)) {
      // Tests take permissions away, and a directory has to be readable again before the iterator
      // descends into it. Links are skipped because chmod follows them and would change the
      // target, for example /dev/zero.
      if (!e.is_symlink()) ::chmod(e.path().c_str(), 0755);
    }
    std::filesystem::remove_all(base_, ec);
  }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  // Sets access and modification time to kMod plus half a second, on a link itself and not on its
  // target. Making or removing an entry updates the time of the directory holding it, so call this
  // on a directory after filling it.
  void Touch(const std::string& rel) {
    const timespec times[2] = {{kMod, 500000000}, {kMod, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  void File(const std::string& rel, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. A write that came after Touch would move the modification time off kMod.
    std::ofstream(Path(rel), std::ios::binary) << content;
    Touch(rel);
  }
  void Dir(const std::string& rel) { ASSERT_EQ(::mkdir(Path(rel).c_str(), 0755), 0) << rel; }
  // The target text is stored as given and not checked, so it may be relative to the link's own
  // directory, point to nothing, or name the link itself.
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), Path(rel).c_str()), 0) << rel;
  }

  // Serve runs the file server of root_ for a target such as "/a?x=1".
  ResponseRecorder Serve(const std::string& target, const Fields& fields = {},
                         const std::string& method = "GET", const Fields& preset = {}) {
    // A new FileServer is made for each call, so whatever one call leaves behind for the next has
    // to live outside the handler object.
    return ServeWith(FileServer(root_), target, fields, method, preset);
  }
  // Runs h to completion on a request built by hand. The preset fields are put on the response
  // before the handler runs, as an enclosing handler might do, so tests can see which of them
  // survive.
  static ResponseRecorder ServeWith(const Handler& h, const std::string& target,
                                    const Fields& fields = {}, const std::string& method = "GET",
                                    const Fields& preset = {}) {
    Request r;
    r.method = method;
    r.target = target;
    std::size_t q = target.find('?');
    // The target is split at the first '?' and nothing is percent-decoded: "/sub?x=1" gives path
    // "/sub" and rawQuery "x=1". Without a '?', q is npos and substr keeps the whole target.
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    for (const auto& [name, value] : fields) r.header.Add(name, value);
    ResponseRecorder w;
    for (const auto& [name, value] : preset) w.Header().Add(name, value);
    h(w, r);
    return w;
  }

  std::string base_;
  std::string root_;
};

// The secret lies next to the root, not in it. A ".." that would climb above the root is dropped,
// so "/../secret" means "/secret" inside the root, which does not exist, hence 404 and not 403.
TEST_F(FileServerTest, MapsPathsInsideTheRoot) {
  std::ofstream(base_ + "/secret") << "outside";
  File("f.txt", "inside");
  EXPECT_EQ(Serve("/f.txt").Body(), "inside");
  EXPECT_EQ(Serve("f.txt").Body(), "inside");
  for (const char* path : {"/../secret", "../secret", "/a/../../secret", "/../../../secret"}) {
    ResponseRecorder w = Serve(path);
    EXPECT_EQ(w.Status(), 404) << path;
    EXPECT_EQ(w.Body(), "404 page not found\n") << path;
  }
  EXPECT_EQ(Serve("/../f.txt").Body(), "inside");  // ".." at the root stays at the root

  // The empty root is the working directory.
  std::string cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so both requests are run and the old
  // directory restored before their results are checked.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  ResponseRecorder w = ServeWith(FileServer(""), "/f.txt");
  ResponseRecorder above = ServeWith(FileServer(""), "/../secret");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "inside");
  EXPECT_EQ(above.Status(), 404);
}

// Locations are relative and resolve against the directory of the requested URL: from "/sub",
// "sub/" leads to "/sub/"; from "/f.txt/", "../f.txt" leads to "/f.txt". "a:b/" alone would parse
// as a URL with scheme "a", hence the leading "./". The query is carried over as it was sent.
TEST_F(FileServerTest, Redirects) {
  File("f.txt", "x");
  Dir("sub");
  Dir("a b");
  Dir("a:b");
  File("sub/index.html", "index");
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/index.html", "./"},
      {"/sub/index.html?a=1&b=%20", "./?a=1&b=%20"},
      {"/missing/index.html", "./"},  // nothing is opened
      {"/sub", "sub/"},
      {"/sub?x=1", "sub/?x=1"},
      {"/a b", "a%20b/"},
      {"/a:b", "./a:b/"},
      {"/f.txt/", "../f.txt"},
      {"/f.txt/?y", "../f.txt?y"},
      {"", "./"},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = Serve(c.target);
    EXPECT_EQ(w.Status(), 301) << c.target;
    // The comparison covers the complete list of names, so a redirect that also carried a
    // Content-Type would fail.
    EXPECT_EQ(Names(w.SentHeader()), std::vector<std::string>{"Location"}) << c.target;
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.Body(), "") << c.target;
  }
}

TEST_F(FileServerTest, ErrorsArePlainText) {
  File("f.txt", "x");
  Link("loop", "loop");
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so a server
  // that opened it that way would hang this test.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  Link("/dev/zero", "zero");
  Link("/dev/urandom", "urandom");
  Link("/proc/self/status", "status");
  Link("/sys/kernel/mm/transparent_hugepage/enabled", "sysfs");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = Path("sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  // The + 1 copies the terminating NUL; the strict length check above leaves room for it.
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  // Binding creates the socket's entry in the file system, and that entry stays after the
  // descriptor is closed, so "/sock" still exists when it is requested.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  // Grows to 5000 bytes, beyond Linux's PATH_MAX of 4096, while its components stay one character
  // long; the 256-character name below tests the limit on a single component instead.
  std::string deep;
  while (deep.size() < 5000) deep += "/d";
  // The target is a std::string so that it can hold a NUL: the 11 bytes of "/f.txt\0.png" would
  // shrink to "/f.txt" as a C string, and that file exists and would be served.
  struct Case {
    std::string target;
    int status;
    const char* body;
  } cases[] = {
      {"/missing", 404, "404 page not found\n"},
      {"/missing/deeper", 404, "404 page not found\n"},
      {"/f.txt/deeper", 404, "404 page not found\n"},  // ENOTDIR
      {std::string("/f.txt\0.png", 11), 404, "404 page not found\n"},
      {"/loop", 403, "403 Forbidden\n"},                           // ELOOP
      {"/" + std::string(256, 'n'), 404, "404 page not found\n"},  // ENAMETOOLONG
      {deep, 404, "404 page not found\n"},                         // longer than any path
      // Only regular files and directories are served, never as an empty 200.
      {"/fifo", 404, "404 page not found\n"},
      {"/sock", 404, "404 page not found\n"},
      {"/zero", 404, "404 page not found\n"},
      {"/urandom", 404, "404 page not found\n"},
      {"/status", 404, "404 page not found\n"},  // procfs: a regular file of size 0
      {"/sysfs", 404, "404 page not found\n"},   // sysfs: one of size 4096
  };
  for (const Case& c : cases) {
    // The preset length of 9 fits none of the error bodies ("404 page not found\n" has 19 bytes),
    // so it has to be gone from the response; the list of names below checks that.
    ResponseRecorder w = Serve(c.target, {}, "GET", {{"Content-Length", "9"}});
    EXPECT_EQ(w.Status(), c.status) << c.target;
    EXPECT_EQ(w.Body(), c.body) << c.target;
    EXPECT_EQ(Names(w.SentHeader()),
              (std::vector<std::string>{"Content-Type", "X-Content-Type-Options"}))
        << c.target;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  }
}

// The file exists but cannot be opened, which has to give 403 and so stay distinct from a missing
// file's 404.
TEST_F(FileServerTest, ForbidsWhatItMayNotRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may read any file; needs an unprivileged user";
  File("secret.txt", "x");
  ASSERT_EQ(::chmod(Path("secret.txt").c_str(), 0), 0);
  ResponseRecorder w = Serve("/secret.txt");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Body(), "403 Forbidden\n");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(FileServerTest, ForbidsAFileThatStoppedBeingReadable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may read any file; needs an unprivileged user";
  File("was-open.txt", "x");
  EXPECT_EQ(Serve("/was-open.txt").Status(), 200);  // its descriptor is kept now
  // Permissions are checked when a file is opened, so a descriptor opened earlier can still be
  // read after this chmod. Serving from it without a new check would answer 200.
  ASSERT_EQ(::chmod(Path("was-open.txt").c_str(), 0), 0);
  EXPECT_EQ(Serve("/was-open.txt").Status(), 403);
}

// A file served a moment ago is served as it is now: replaced, rewritten in
// place, deleted, or made anew under the same name.
TEST_F(FileServerTest, ServesTheFileThatIsThereNow) {
  File("f.txt", "one");
  EXPECT_EQ(Serve("/f.txt").Body(), "one");

  std::ofstream(Path("new.txt"), std::ios::binary) << "second";
  // The rename puts another inode under the same name, while a descriptor opened before still
  // reads "one".
  ASSERT_EQ(std::rename(Path("new.txt").c_str(), Path("f.txt").c_str()), 0);
  EXPECT_EQ(Serve("/f.txt").Body(), "second");

  {
    // Opening for input and output does not truncate, so the inode stays the same and so does the
    // size, 6 bytes; neither can reveal the change. The inner scope closes the stream, which
    // flushes it before the next request.
    std::fstream f(Path("f.txt"), std::ios::in | std::ios::out | std::ios::binary);
    f << "SEC";
  }
  EXPECT_EQ(Serve("/f.txt").Body(), "SECond");
  ResponseRecorder range = Serve("/f.txt", {{"Range", "bytes=1-2"}});
  EXPECT_EQ(range.Status(), 206);
  EXPECT_EQ(range.Body(), "EC");

  ASSERT_EQ(::unlink(Path("f.txt").c_str()), 0);
  EXPECT_EQ(Serve("/f.txt").Status(), 404);
  // File sets the same modification time that the first f.txt had, so the time alone does not tell
  // the two apart.
  File("f.txt", "third");
  EXPECT_EQ(Serve("/f.txt").Body(), "third");

  // A directory now where the file was.
  ASSERT_EQ(::unlink(Path("f.txt").c_str()), 0);
  // The target has no trailing slash, so a directory found under this name is answered with the
  // redirect to "f.txt/".
  Dir("f.txt");
  EXPECT_EQ(Serve("/f.txt").Status(), 301);
}

TEST_F(FileServerTest, ServesIndexPagesInPlaceOfTheDirectory) {
  Dir("site");
  File("site/index.html", "<p>home</p>");
  ResponseRecorder w = Serve("/site/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "<p>home</p>");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  // The directory itself was not touched and carries the current time, so kMod here can only be
  // the index page's own date.
  EXPECT_EQ(w.SentHeader().Get("Last-Modified"), FormatHttpDate(kMod));

  // A link to a regular file is an index page too.
  Dir("linked");
  // The link's text is resolved from inside "linked", so "../site/index.html" reaches the page in
  // the sibling directory.
  Link("../site/index.html", "linked/index.html");
  EXPECT_EQ(Serve("/linked/").Body(), "<p>home</p>");

  // Anything else named index.html is no index page: the directory gets its
  // own listing, as the directory-page test (isDir) expects.
  Dir("nested");
  Dir("nested/index.html");
  File("nested/index.html/x.txt", "x");
  Dir("piped");
  // The index lookup has to tell a FIFO apart without waiting on it, as no writer ever opens this
  // one.
  ASSERT_EQ(::mkfifo(Path("piped/index.html").c_str(), 0644), 0);
  Dir("device");
  Link("/dev/zero", "device/index.html");
  struct Case {
    const char* target;
    std::string listing;
  } cases[] = {
      {"/nested/", "<pre>\n<a href=\"index.html/\">index.html/</a>\n</pre>\n"},
      {"/piped/", "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n"},
      {"/device/", "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n"},
  };
  for (const Case& c : cases) {
    // The same recorder variable is assigned anew for each case, so no status or body carries
    // over.
    w = Serve(c.target);
    EXPECT_EQ(w.Status(), 200) << c.target;
    EXPECT_EQ(w.Body(), c.listing) << c.target;
  }
}

// The directory stays readable, so a listing could be made; the 403 shows that an unreadable index
// page is not treated like an absent one.
TEST_F(FileServerTest, ForbidsAnIndexPageItMayNotRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may read any file; needs an unprivileged user";
  Dir("site");
  File("site/index.html", "<p>home</p>");
  ASSERT_EQ(::chmod(Path("site/index.html").c_str(), 0), 0);
  ResponseRecorder w = Serve("/site/");
  EXPECT_EQ(w.Status(), 403) << "an index page is never replaced by the listing";
  EXPECT_EQ(w.Body(), "403 Forbidden\n");
}

// Entries are in byte order: '"' (0x22) comes first, 'B' before 'a', "a b&c.txt" before "a.txt"
// because a space sorts below a dot, and the name starting with 0xC3 last. The href is
// percent-encoded and then HTML-escaped, the text only HTML-escaped: "<>&" gives "%3C%3E&amp;" and
// "&lt;&gt;&amp;".
TEST_F(FileServerTest, ListsADirectoryByteForByte) {
  Dir("d");
  Dir("d/a");
  Dir("d/empty");
  for (const char* name : {"B", "a.txt", "a b&c.txt", "x:y", "100%", "q?", "h#", "<>&",
                           "\"quoted\"", "it's", "line\nfeed", "*"}) {
    File(std::string("d/") + name, "x");
  }
  std::string longName;
  // Sixty two-byte characters and ".txt" make a name of 124 bytes, whose href takes 364. Both have
  // to appear in full in the listing, with no shortening.
  for (int i = 0; i < 60; ++i) longName += "\xc3\xa9";  // é
  longName += ".txt";
  File("d/" + longName, "x");
  // Points to the directory d/a, yet is listed without a slash: the listing goes by the type of
  // the entry itself and does not follow links, so a dangling one is listed as well.
  Link("a", "d/link");
  Link("nowhere", "d/dangling");
  // Has to come after the entries are made, since creating them moved the directory's modification
  // time.
  Touch("d");

  ResponseRecorder w = Serve("/d/");
  EXPECT_EQ(w.Status(), 200);
  std::string longHref;
  for (int i = 0; i < 60; ++i) longHref += "%C3%A9";
  EXPECT_EQ(w.Body(),
            "<pre>\n"
            "<a href=\"%22quoted%22\">&#34;quoted&#34;</a>\n"
            "<a href=\"*\">*</a>\n"
            "<a href=\"100%25\">100%</a>\n"
            "<a href=\"%3C%3E&amp;\">&lt;&gt;&amp;</a>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"a%20b&amp;c.txt\">a b&amp;c.txt</a>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"dangling\">dangling</a>\n"
            "<a href=\"empty/\">empty/</a>\n"
            "<a href=\"h%23\">h#</a>\n"
            "<a href=\"it%27s\">it&#39;s</a>\n"
            "<a href=\"line%0Afeed\">line\nfeed</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"q%3F\">q?</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "<a href=\"" +
                longHref + ".txt\">" + longName +
                "</a>\n"
                "</pre>\n");
  const HeaderMap& h = w.SentHeader();
  EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(h.Get("Last-Modified"), FormatHttpDate(kMod));
  // A listing this small is sent with its length, which counts the escaped bytes of the body and
  // not the length of the names.
  EXPECT_EQ(h.Get("Content-Length"), std::to_string(w.Body().size()));

  EXPECT_EQ(Serve("/d/empty/").Body(), "<pre>\n</pre>\n");
  // The link to a directory is listed as a file but still answered as a directory.
  EXPECT_EQ(Serve("/d/link").SentHeader().Get("Location"), "link/");
  EXPECT_EQ(Serve("/d/link/").Body(), "<pre>\n</pre>\n");
}

// Conditional requests on a listing go by the directory's own modification time. A date equal to
// kMod or later gives 304 for GET and HEAD; an earlier date, a POST or a date that cannot be
// parsed gets the listing.
TEST_F(FileServerTest, AnswersNotModifiedForAnUnchangedDirectory) {
  Dir("d");
  Touch("d");
  struct Case {
    const char* method;
    std::string since;
    int status;
  } cases[] = {
      {"GET", FormatHttpDate(kMod), 304},  // the half second does not count
      {"HEAD", FormatHttpDate(kMod + 60), 304}, {"GET", FormatHttpDate(kMod - 1), 200},
      {"POST", FormatHttpDate(kMod), 200},      {"GET", "not a date", 200},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = Serve("/d/", {{"If-Modified-Since", c.since}}, c.method,
                               {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}});
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.since;
    if (c.status == 304) {
      // The preset Content-Type and Content-Encoding describe a body, so they are removed when
      // none is sent.
      EXPECT_EQ(Names(w.SentHeader()), std::vector<std::string>{});
      EXPECT_EQ(w.Body(), "");
    }
  }
}

// TestPage marks each of its parts, so that a body shows where each went.
DirectoryPage TestPage() {
  DirectoryPage page;
  page.fields = {{"Set-Cookie", "k=v"}};
  page.before = "<before>";
  // Appends to the output being built and must not replace it. The href arrives fully escaped: for
  // the name "a b&c" it is "a%20b&amp;c".
  page.entryPrefix = [](std::string& out, std::string_view href) {
    out += "[";
    out += href;
    out += "]";
  };
  page.after = "<after>";
  return page;
}

// With a page set, the listing is wrapped in its parts: "before", then a prefix ahead of each
// link, then "after", with the page's fields on the response.
TEST_F(FileServerTest, AnswersADirectoryWithoutIndexWithThePage) {
  Dir("d");
  File("d/a b&c", "x");
  Dir("d/sub");
  Touch("d");
  Dir("site");
  File("site/index.html", "<p>site</p>");
  FileServerOptions options;
  options.page = TestPage();
  // The options are moved into the handler, which then serves several requests, so answering one
  // must not use up the page.
  const Handler h = FileServer(root_, std::move(options));

  // No date is the page's, so none sent is about it.
  ResponseRecorder w = ServeWith(h, "/d/", {{"If-Modified-Since", FormatHttpDate(kMod + 60)}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(),
            "<before><pre>\n"
            "[a%20b&amp;c]<a href=\"a%20b&amp;c\">a b&amp;c</a>\n"
            "[sub/]<a href=\"sub/\">sub/</a>\n"
            "</pre>\n<after>");
  // The exact list shows that neither Last-Modified nor Content-Length is sent with a page, unlike
  // the plain listing, which has both.
  EXPECT_EQ(Names(w.SentHeader()), (std::vector<std::string>{"Set-Cookie", "Content-Type"}));
  EXPECT_EQ(w.SentHeader().Get("Set-Cookie"), "k=v");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");

  // Everything else is answered as without a page, and carries none of it.
  struct Case {
    std::string target;
    int status;
  } cases[] = {{"/d", 301}, {"/site/", 200}, {"/d/a b&c", 200}, {"/nosuch/", 404}};
  for (const Case& c : cases) {
    ResponseRecorder other = ServeWith(h, c.target);
    EXPECT_EQ(other.Status(), c.status) << c.target;
    EXPECT_FALSE(other.SentHeader().Has("Set-Cookie")) << c.target;
    EXPECT_EQ(other.Body().find("<before>"), std::string::npos) << c.target;
  }
}

// The page is chosen once the directory is open: one that a first stat of the
// request saw but that is gone by then is missing, with no page around it.
TEST_F(FileServerTest, PageOfADirectoryRemovedMeanwhileIsMissing) {
  Dir("gone");
  RequestMemo memo;
  memo.stat.path = Path("gone");
  // The memo is filled by hand in the state an earlier look at the path would leave it in. The
  // stat has to happen before rmdir, so that the request begins with the belief that the directory
  // exists.
  ASSERT_EQ(::stat(memo.stat.path.c_str(), &memo.stat.st), 0);
  memo.stat.valid = true;
  ASSERT_EQ(::rmdir(Path("gone").c_str()), 0);
  FileServerOptions options;
  options.page = TestPage();
  const Handler h = FileServer(root_, std::move(options));
  Request r;
  r.method = "GET";
  r.path = r.target = "/gone/";
  // The request holds a bare pointer, so memo has to outlive the handler call; it is a local of
  // the same scope declared earlier.
  r.memo = &memo;
  ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_FALSE(w.SentHeader().Has("Set-Cookie"));
}

// A large page goes out while it is rendered, never held whole.
TEST_F(FileServerTest, WritesALargePageInBoundedPieces) {
  Dir("big");
  for (int i = 0; i < 8000; ++i) {
    std::ofstream(Path("big/entry number " + std::to_string(i)));
  }
  struct Out : ResponseRecorder {
    // Counts the pieces and notes the largest, then passes them on to the recorder so that the
    // joined body can still be checked.
    WriteResult Write(std::string_view b) override {
      ++writes;
      largest = std::max(largest, b.size());
      return ResponseRecorder::Write(b);
    }
    int writes = 0;
    std::size_t largest = 0;
  } w;
  FileServerOptions options;
  options.page = TestPage();
  Request r;
  r.method = "GET";
  r.path = r.target = "/big/";
  FileServer(root_, std::move(options))(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_TRUE(w.Body().starts_with("<before><pre>\n[entry%20number%200]"))
      << w.Body().substr(0, 99);
  EXPECT_TRUE(w.Body().ends_with("</a>\n</pre>\n<after>"));
  EXPECT_GT(w.Body().size(), 500000u);
  EXPECT_GT(w.writes, 5);
  // The bound is well below the size of the page, so it fails if the body is gathered first and
  // then written at once.
  EXPECT_LT(w.largest, 200u * 1024);
}

TEST_F(FileServerTest, HidesTheNamesItIsToldTo) {
  Dir("d");
  Dir("d/sub");
  Dir("d/.part-dir");
  for (const char* name : {"a.txt", ".part-1", ".part-2", ".partly", "z"}) {
    File(std::string("d/") + name, "x");
  }
  std::vector<std::string> seen;
  FileServerOptions options;
  // The test is on the prefix ".part-" with its dash, so ".partly" stays visible and can be
  // requested.
  options.hidden = [](std::string_view name) { return name.starts_with(".part-"); };
  // Called while a directory is being listed, with the directory's descriptor, so the name can be
  // looked up relative to it. The name is a string_view, which need not end in a NUL, hence the
  // std::string copy for fstatat.
  options.onHiddenListed = [&](int dirFd, std::string_view name) {
    struct stat st;
    EXPECT_EQ(::fstatat(dirFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << name;
    seen.emplace_back(name);
  };
  const Handler h = FileServer(root_, std::move(options));

  ResponseRecorder w = ServeWith(h, "/d/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(),
            "<pre>\n"
            "<a href=\".partly\">.partly</a>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"z\">z</a>\n"
            "</pre>\n");
  // The callback's order is not part of the check, so the names are sorted first. Comparing whole
  // vectors still fails if a name is reported twice.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{".part-1", ".part-2", ".part-dir"}));

  // The file, the directory with and without a slash, and a hidden name that does not exist get
  // the same 404; ".part-dir" is not even redirected, so the answer does not tell which of them
  // exist.
  for (const char* target : {"/d/.part-1", "/d/.part-dir/", "/d/.part-dir", "/d/.part-nosuch"}) {
    ResponseRecorder hidden = ServeWith(h, target);
    EXPECT_EQ(hidden.Status(), 404) << target;
    EXPECT_EQ(hidden.Body(), "404 page not found\n") << target;
  }
  EXPECT_EQ(ServeWith(h, "/d/.partly").Body(), "x");
  EXPECT_EQ(Serve("/d/.part-1").Body(), "x") << "without the option nothing is hidden";
}

class FileServerFileTest : public FileServerTest {
 protected:
  void SetUp() override {
    // The base has to run first, because File writes below root_, which it creates.
    FileServerTest::SetUp();
    content_ = OffsetBytes(1000);
    File("r.txt", content_);
  }
  std::string content_;
};

TEST_F(FileServerFileTest, ServesWholeFilesAndHeads) {
  ResponseRecorder get = Serve("/r.txt");
  EXPECT_EQ(get.Status(), 200);
  EXPECT_EQ(get.Body(), content_);
  const HeaderMap& h = get.SentHeader();
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("Content-Length"), "1000");
  EXPECT_EQ(h.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(h.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  // An ordinary file of size 0 is served as an empty 200, in contrast to the size-0 procfs file
  // that ErrorsArePlainText expects to be missing.
  File("empty", "");
  ResponseRecorder empty = Serve("/empty");
  EXPECT_EQ(empty.Status(), 200);
  EXPECT_EQ(empty.SentHeader().Get("Content-Length"), "0");
}

// Ends are inclusive and clamped to the 1000 bytes: "-15" starts at 1000 - 15 = 985, and
// "995-5000" yields 995 to 999. In "0-1,1000-" the second range starts past the end and is
// dropped, and the one that remains is sent as a plain 206, not as multipart.
TEST_F(FileServerFileTest, ServesSingleRanges) {
  struct Case {
    const char* range;
    std::uint64_t start, length;
  } cases[] = {
      {"bytes=0-9", 0, 10},       {"bytes=-15", 985, 15},    {"bytes=990-", 990, 10},
      {"bytes=995-5000", 995, 5}, {"bytes=0-1,1000-", 0, 2}, {"bytes=123-123", 123, 1},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = Serve("/r.txt", {{"Range", c.range}});
    EXPECT_EQ(w.Status(), 206) << c.range;
    EXPECT_EQ(w.Body(), content_.substr(c.start, c.length)) << c.range;
    const HeaderMap& h = w.SentHeader();
    EXPECT_EQ(h.Get("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                          std::to_string(c.start + c.length - 1) + "/1000")
        << c.range;
    EXPECT_EQ(h.Get("Content-Length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8") << c.range;
  }
  // Malformed or foreign ranges are ignored.
  for (const char* range : {"bytes=9-0", "bytes=x", "lines=0-1", "bytes=0-999,0-9"}) {
    ResponseRecorder w = Serve("/r.txt", {{"Range", range}});
    EXPECT_EQ(w.Status(), 200) << range;
    EXPECT_EQ(w.Body(), content_) << range;
  }
}

// The suffix "-5" means bytes 995 to 999, the tail of the line "000000990\n", hence "0990\n". The
// type and range of a part stand in its own header, so the response as a whole has no
// Content-Range.
TEST_F(FileServerFileTest, ServesSeveralRangesAsMultipart) {
  ResponseRecorder w = Serve("/r.txt", {{"Range", "bytes=20-29, -5"}});
  EXPECT_EQ(w.Status(), 206);
  const HeaderMap& h = w.SentHeader();
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type(h.Get("Content-Type"));
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string b = type.substr(prefix.size());
  EXPECT_GE(b.size(), 16u);
  EXPECT_EQ(w.Body(), "--" + b +
                          "\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n"
                          "Content-Range: bytes 20-29/1000\r\n"
                          "\r\n"
                          "000000020\n"
                          "\r\n--" +
                          b +
                          "\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n"
                          "Content-Range: bytes 995-999/1000\r\n"
                          "\r\n"
                          "0990\n"
                          "\r\n--" +
                          b + "--\r\n");
  // The length counts boundaries and part headers too, not just the 15 bytes of file content.
  EXPECT_EQ(h.Get("Content-Length"), std::to_string(w.Body().size()));
  EXPECT_FALSE(h.Has("Content-Range"));
  // The full type includes the boundary, so this shows that another response gets a boundary of
  // its own.
  EXPECT_NE(Serve("/r.txt", {{"Range", "bytes=0-0,2-2"}}).SentHeader().Get("Content-Type"), type);
}

TEST_F(FileServerFileTest, RejectsUnsatisfiableRanges) {
  for (const char* range : {"bytes=1000-", "bytes=-0", "bytes=2000-3000,1000-"}) {
    ResponseRecorder w = Serve("/r.txt", {{"Range", range}}, "GET", {{"Content-Type", "x/y"}});
    EXPECT_EQ(w.Status(), 416) << range;
    EXPECT_EQ(w.Body(), "416 Range Not Satisfiable\n") << range;
    const HeaderMap& h = w.SentHeader();
    EXPECT_EQ(h.Get("Content-Range"), "bytes */1000") << range;
    EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8") << range;
    EXPECT_FALSE(h.Has("Content-Length")) << range;
  }
}

// If-None-Match takes precedence over If-Modified-Since: with a foreign tag the file is sent
// although the date alone would give 304. A failed If-Match or If-Unmodified-Since gives 412,
// while a failed If-Range merely drops the Range and sends the whole file.
TEST_F(FileServerFileTest, AnswersConditionalRequests) {
  const std::string at = FormatHttpDate(kMod);
  struct Case {
    const char* what;
    Fields fields;
    int status;
    std::string body;
  } cases[] = {
      {"If-Modified-Since at mtime", {{"If-Modified-Since", at}}, 304, ""},
      {"If-Modified-Since before",
       {{"If-Modified-Since", FormatHttpDate(kMod - 1)}},
       200,
       content_},
      {"If-None-Match *", {{"If-None-Match", "*"}}, 304, ""},
      {"If-None-Match other tag",
       {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", at}},
       200,
       content_},
      {"If-Match other tag", {{"If-Match", "\"v1\""}}, 412, ""},
      {"If-Unmodified-Since before", {{"If-Unmodified-Since", FormatHttpDate(kMod - 1)}}, 412, ""},
      {"If-Unmodified-Since at mtime", {{"If-Unmodified-Since", at}}, 200, content_},
      {"If-Range same date", {{"Range", "bytes=0-4"}, {"If-Range", at}}, 206, "00000"},
      {"If-Range other date",
       {{"Range", "bytes=0-4"}, {"If-Range", FormatHttpDate(kMod - 1)}},
       200,
       content_},
      {"If-Range entity tag", {{"Range", "bytes=0-4"}, {"If-Range", "\"v1\""}}, 200, content_},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = Serve("/r.txt", c.fields);
    EXPECT_EQ(w.Status(), c.status) << c.what;
    EXPECT_EQ(w.Body(), c.body) << c.what;
    if (c.status == 304) {
      // A file's 304 keeps Last-Modified, whereas the 304 for a directory listing carries no
      // fields.
      EXPECT_EQ(Names(w.SentHeader()), std::vector<std::string>{"Last-Modified"}) << c.what;
    }
  }
}

// The order of precedence is a type already on the response, then the file's extension, then its
// first bytes. "plain words" in page.html shows that the extension outranks the content.
TEST_F(FileServerFileTest, ChoosesTheContentType) {
  File("page.html", "plain words");
  File("no-extension", "\x89PNG\r\n\x1a\n");
  // The PDF signature is at the very start and offset lines follow it, so bytes 100 to 110 are
  // mere digits and newlines. The type can be found only by reading the start of the file even
  // though the range lies elsewhere.
  File("doc.unknownext", "%PDF-1.4\n" + OffsetBytes(600));
  struct Case {
    const char* what;
    const char* target;
    Fields preset;
    Fields fields;
    std::vector<std::string_view> types;
  } cases[] = {
      {"preset wins", "/page.html", {{"Content-Type", "video/mp4"}}, {}, {"video/mp4"}},
      {"even an empty one", "/page.html", {{"Content-Type", ""}}, {}, {""}},
      {"extension", "/page.html", {}, {}, {"text/html; charset=utf-8"}},
      {"sniffed", "/no-extension", {}, {}, {"image/png"}},
      {"sniffed from the start for a range",
       "/doc.unknownext",
       {},
       {{"Range", "bytes=100-110"}},
       {"application/pdf"}},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = Serve(c.target, c.fields, "GET", c.preset);
    // Values returns the complete list for the name, so a second Content-Type added beside the
    // preset one would fail.
    EXPECT_EQ(w.SentHeader().Values("Content-Type"), c.types) << c.what;
  }
}

TEST_F(FileServerFileTest, SendsNoLengthUnderAContentEncoding) {
  Dir("d");
  // A preset Content-Encoding means the bytes on the wire will differ from those of the file, so a
  // length taken from the file would be wrong. This holds for whole files, single ranges,
  // multipart bodies and listings alike.
  const Fields gzip = {{"Content-Encoding", "gzip"}};
  for (const char* range : {"", "bytes=0-9", "bytes=0-9,20-29"}) {
    Fields fields;
    if (*range) fields.emplace_back("Range", range);
    ResponseRecorder w = Serve("/r.txt", fields, "GET", gzip);
    EXPECT_FALSE(w.SentHeader().Has("Content-Length")) << range;
    EXPECT_EQ(w.SentHeader().Get("Accept-Ranges"), "bytes") << range;
  }
  EXPECT_FALSE(Serve("/d/", {}, "GET", gzip).SentHeader().Has("Content-Length"));
}

TEST_F(FileServerTest, ServesRangesBeyondFourGibibytes) {
  // 5 GiB and 10 bytes is 5368709130, which does not fit in 32 bits; cut down to them it would
  // read 1073741834.
  const std::uint64_t size = (5ull << 30) + 10;
  int fd = ::open(Path("big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the file with a hole that reads as zeros, and just the last 10 bytes are
  // written, so the test needs hardly any disk space.
  bool sparse = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                ::pwrite(fd, "0123456789", 10, static_cast<off_t>(size - 10)) == 10;
  ::close(fd);
  if (!sparse) GTEST_SKIP() << "the file system cannot hold a sparse 5 GiB file";

  ResponseRecorder w = Serve("/big.bin", {{"Range", "bytes=-12"}});
  EXPECT_EQ(w.Status(), 206);
  // The suffix of 12 takes the last two bytes of the hole and the ten digits. The explicit length
  // keeps the NULs, and the literal is split because "\0" directly followed by "01" would be read
  // as one longer octal escape.
  EXPECT_EQ(w.Body(), std::string("\0\0"
                                  "0123456789",
                                  12));
  EXPECT_EQ(w.SentHeader().Get("Content-Range"), "bytes 5368709118-5368709129/5368709130");
  // The whole length, without taking in 5 GiB: a writer that drops the body.
  class DropBody : public ResponseRecorder {
    // Reports the full length as written with no error, so the handler finishes as after a real
    // transfer while no content is read or stored.
    WriteResult WriteFile(int, std::uint64_t, std::uint64_t length) override {
      return {length, {}};
    }
  } whole;
  Request r;
  r.method = "GET";
  r.target = r.path = "/big.bin";
  FileServer(root_)(whole, r);
  EXPECT_EQ(whole.SentHeader().Get("Content-Length"), "5368709130");
}

}  // namespace
}  // namespace httpd
