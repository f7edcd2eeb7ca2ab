#include "httpd/static/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clean_path.h"
#include "base/errno_text.h"
#include "base/log.h"
#include "base/read_range.h"
#include "httpd/core/off_loop.h"
#include "httpd/core/reclaim_idle.h"
#include "httpd/core/request_memo.h"
#include "httpd/http/byte_ranges.h"
#include "httpd/http/errno_status.h"
#include "httpd/http/error_reply.h"
#include "httpd/http/http_date.h"
#include "httpd/http/mime_types.h"
#include "httpd/http/preconditions.h"
#include "httpd/http/sniff.h"
#include "httpd/http/url_escape.h"
#include "httpd/static/dir_listing.h"
#include "httpd/static/file_meta_cache.h"
#include "httpd/static/open_file_cache.h"
#include "httpd/static/request_stat.h"
#include "httpd/static/shared_file_systems.h"

namespace httpd {
namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; reads of
// regular files ignore it.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// kNotAFile stands for an errno where the path names something other than a
// regular file or a directory: such a thing is answered as missing.
constexpr int kNotAFile = -1;

struct OpenFailure {
  int status;
  std::string_view text;
};

// OpenFailureOf is the answer to err, the failure to open or examine name.
// Opening to read can only miss or be refused; anything else is the server's
// fault, so its cause goes to the log.
OpenFailure OpenFailureOf(int err, std::string_view name) {
  switch (err == kNotAFile ? 404 : ErrnoStatus(err)) {
    case 404:
      return {404, "404 page not found"};
    case 403:
      return {403, "403 Forbidden"};
    default:
      base::Log(
          std::string("http: serving ").append(name).append(": ").append(base::ErrnoText(err)));
      return {500, "500 Internal Server Error"};
  }
}

void ReplyOpenError(ResponseWriter& w, int err, std::string_view name) {
  const OpenFailure failed = OpenFailureOf(err, name);
  ReplyError(w, failed.text, failed.status);
}

// Gone tells a failure that means the file was removed, here or by another
// machine: answered as if it had been gone before the request.
bool Gone(int err) { return err == ENOENT || err == ESTALE; }

// Served is whether the file system's kind of file is one the server serves.
bool Served(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// OpenToServe opens name, or gives -1 with errno set. A stale handle is tried
// once more: the name may have been replaced by another machine, and a second
// lookup can find the new file. cache, the calling loop's, is null off the
// loop.
int OpenToServe(const std::string& name, OpenFileCache* cache) {
  int fd = ::open(name.c_str(), kOpenFlags);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && cache != nullptr && cache->Size() > 0) {
    cache->Clear();  // the kept descriptors are the ones to give up first
    fd = ::open(name.c_str(), kOpenFlags);
  }
  // Then the connections that wait longest for a request of which nothing has come.
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && ReclaimIdleConnections(errno) > 0)
    fd = ::open(name.c_str(), kOpenFlags);
  if (fd < 0 && errno == ESTALE) fd = ::open(name.c_str(), kOpenFlags);
  return fd;
}

// LastElement is the last element of a slash path, ignoring trailing slashes:
// "/a/b/" gives "b", "/" gives "/", "" gives ".".
std::string_view LastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Extension is the part of the file name's last element from its last dot.
std::string_view Extension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// LocalRedirect answers 301 with a Location relative to the request's path,
// carrying the request's query along. Nothing else is set and no body is sent.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.rawQuery.empty()) {
    location += '?';
    location += r.rawQuery;
  }
  w.Header().Set("Location", EscapeHeaderUrl(location));
  w.WriteHeader(301);
}

// NotModified answers 304. The fields that describe a body do not belong on it;
// Last-Modified stays, as it helps caches when there is no entity tag.
void NotModified(ResponseWriter& w) {
  HeaderMap& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

bool MaySendLength(ResponseWriter& w) { return w.Header().Get("Content-Encoding").empty(); }

std::string RandomBoundary() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device dev;
    std::seed_seq seed{dev(), dev(), dev(), dev()};
    return std::mt19937_64(seed);
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b(32, '0');
  for (std::size_t i = 0; i < b.size(); i += 16) {
    std::uint64_t v = rng();
    for (std::size_t j = 0; j < 16; ++j, v >>= 4) b[i + j] = kHex[v & 15];
  }
  return b;
}

std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// The listing goes out in pieces of about this size, each one written before
// the next is rendered: the connection's writer waits while the client is
// not reading, so a page in flight holds one piece rather than all of it.
constexpr std::size_t kListingPiece = 64 * 1024;

// ReadSortedEntries reads the directory dir, sorts its entries by name and,
// if measure, measures their listing. For a large directory that takes long
// (100000 entries, or a slow file system), so it runs off the loop; the job
// owns what it touches.
int ReadSortedEntries(Request& r, std::shared_ptr<SharedFd> dir, bool measure, DirNames& names,
                      std::size_t& size) {
  struct Read {
    DirNames names;
    std::size_t size = 0;
    int err = 0;
  };
  auto read = std::make_shared<Read>();
  base::Error failed = RunOffLoop(r, [dir = std::move(dir), measure, read] {
    read->err = ReadDirEntries(dir->Get(), read->names);
    if (read->err != 0) return;
    read->names.Compact();
    read->names.Sort();
    if (measure) read->size = ListingSize(read->names);
  });
  if (failed) return ENOMEM;  // only an allocation can throw there
  names = std::move(read->names);
  size = read->size;
  return read->err;
}

void LogReadError(int err) {
  base::Log(std::string("http: error reading directory: ") + std::strerror(err));
}

// DropHidden leaves the hidden entries out of names, read from the open
// directory dirFd, and their lines out of size.
void DropHidden(DirNames& names, int dirFd, const FileServerOptions& options, std::size_t& size) {
  if (!options.hidden) return;
  names.EraseIf([&](std::string_view name, bool isDir) {
    if (!options.hidden(name)) return false;
    if (options.onHiddenListed) options.onHiddenListed(dirFd, name);
    size -= ListingLineSize(name, isDir);
    return true;
  });
}

void ServeListing(ResponseWriter& w, Request& r, const std::shared_ptr<SharedFd>& dir,
                  const struct stat& st, const FileServerOptions& options) {
  if (NotModifiedSince(r, st.st_mtim.tv_sec)) {
    NotModified(w);
    return;
  }
  DirNames names;
  std::size_t size = 0;
  if (int err = ReadSortedEntries(r, dir, true, names, size)) {
    if (Gone(err)) {
      ReplyError(w, "404 page not found", 404);
      return;
    }
    LogReadError(err);
    ReplyError(w, "Error reading directory", 500);
    return;
  }
  DropHidden(names, dir->Get(), options, size);
  HeaderMap& h = w.Header();
  h.Set("Last-Modified", FormatHttpDate(st.st_mtim.tv_sec));
  h.Set("Content-Type", "text/html; charset=utf-8");
  if (MaySendLength(w)) h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  ListingPieces pieces(names);
  std::string piece;
  piece.reserve(kListingPiece + 4096);
  while (pieces.Next(piece, kListingPiece)) {
    if (w.Write(piece).err) return;
  }
}

void StartPage(ResponseWriter& w, const DirectoryPage& page) {
  HeaderMap& h = w.Header();
  for (const auto& [name, value] : page.fields) h.Add(name, value);
  h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
}

// ServePageWithout answers the page of a directory that stands but whose
// listing cannot be made, with text in the listing's place.
void ServePageWithout(ResponseWriter& w, const Request& r, const DirectoryPage& page,
                      std::string_view text) {
  StartPage(w, page);
  std::string body = page.before;
  std::string after = page.after;
  if (page.frame) page.frame(r.path, body, after);
  body += text;
  body += '\n';
  body += after;
  w.Write(body);
}

// StatEntries reads the attributes of every entry of names in the open
// directory dir, off the loop: a page of 100000 entries costs as many calls.
// The job owns what it touches.
bool StatEntries(Request& r, const std::shared_ptr<SharedFd>& dir, const DirNames& names,
                 std::vector<EntryAttrs>& out) {
  struct Job {
    std::vector<std::string> names;
    std::vector<EntryAttrs> attrs;
  };
  auto job = std::make_shared<Job>();
  job->names.reserve(names.Size());
  for (std::size_t i = 0; i < names.Size(); ++i) job->names.emplace_back(names.Name(i));
  base::Error failed = RunOffLoop(r, [dir, job] {
    job->attrs.resize(job->names.size());
    struct stat st;
    for (std::size_t i = 0; i < job->names.size(); ++i) {
      if (::fstatat(dir->Get(), job->names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      job->attrs[i] = EntryAttrs{true, st.st_mode, static_cast<std::uint64_t>(st.st_size),
                                 static_cast<std::int64_t>(st.st_mtim.tv_sec)};
    }
  });
  if (failed) return false;
  out = std::move(job->attrs);
  return true;
}

// ServeEntryLines writes the page of names line by line as page.entryLine
// makes them.
void ServeEntryLines(ResponseWriter& w, Request& r, const std::shared_ptr<SharedFd>& dir,
                     const DirNames& names, const DirectoryPage& page) {
  std::vector<EntryAttrs> attrs;
  if (!StatEntries(r, dir, names, attrs)) {
    ServePageWithout(w, r, page, "Error reading directory");
    return;
  }
  StartPage(w, page);
  std::string out = page.before;
  std::string after = page.after;
  if (page.frame) page.frame(r.path, out, after);
  std::string display;
  for (std::size_t i = 0; i < names.Size(); ++i) {
    display = names.Name(i);
    if (names.IsDir(i)) display.push_back('/');
    const std::string href = EscapeHtml(ListingHref(display));
    page.entryLine(out, ListedEntry{names.Name(i), names.IsDir(i), href, attrs[i]});
    if (out.size() < kListingPiece) continue;
    if (w.Write(out).err) return;
    out.clear();
  }
  out += after;
  w.Write(out);
}

// ServePage answers the page of the open directory dir. Its status goes out
// once the entries are read; the page goes out in pieces as it is rendered.
void ServePage(ResponseWriter& w, Request& r, const std::shared_ptr<SharedFd>& dir,
               const DirectoryPage& page, const FileServerOptions& options) {
  DirNames names;
  std::size_t size = 0;
  if (int err = ReadSortedEntries(r, dir, false, names, size)) {
    if (Gone(err)) {
      ReplyError(w, "404 page not found", 404);
      return;
    }
    LogReadError(err);
    ServePageWithout(w, r, page, "Error reading directory");
    return;
  }
  DropHidden(names, dir->Get(), options, size);
  if (page.entryLine) {
    ServeEntryLines(w, r, dir, names, page);
    return;
  }
  StartPage(w, page);
  ListingPieces pieces(names, page.entryPrefix);
  std::string out = page.before;
  std::string piece;
  piece.reserve(kListingPiece + 4096);
  while (pieces.Next(piece, kListingPiece)) {
    out += piece;
    if (out.size() < kListingPiece) continue;
    if (w.Write(out).err) return;
    out.clear();
  }
  out += page.after;
  w.Write(out);
}

// Lane tells where the reads of one request's file are made: on the loop, or
// on the blocking lane for a file on a shared file system, where the first
// read of a piece that is not cached waits for the file system's server.
struct Lane {
  std::string_view name;  // the file's path, for the log
  bool offLoop = false;
  const std::function<void(std::string_view)>& beforeSharedCall;

  // Read fills buf from the bytes of file at offset, as base::ReadRange does,
  // and gives 0 or an errno; n is the count read.
  int Read(Request& r, const std::shared_ptr<SharedFd>& file, std::uint64_t offset,
           std::span<char> buf, std::size_t& n) const {
    if (!offLoop) {
      base::ReadRangeResult got = base::ReadRange(file->Get(), offset, buf);
      n = got.n;
      return got.err;
    }
    // The job owns its buffer: it may outlive the request.
    struct Job {
      std::shared_ptr<SharedFd> file;
      std::string name;
      std::vector<char> bytes;
      std::size_t n = 0;
    };
    auto job = std::make_shared<Job>();
    job->file = file;
    job->name.assign(name);
    job->bytes.resize(buf.size());
    const int err = RunFileSystemCall(r, true, [job, offset, before = beforeSharedCall] {
      if (before) before(job->name);
      base::ReadRangeResult got = base::ReadRange(job->file->Get(), offset, job->bytes);
      job->n = got.n;
      return got.err;
    });
    n = err == 0 ? job->n : 0;
    std::copy_n(job->bytes.begin(), n, buf.begin());
    return err;
  }

  // Warm makes the first read of the length bytes at offset that the body
  // will send, so that sending them from the loop finds them in memory: on a
  // shared file system only, and not for a HEAD, which sends none.
  int Warm(Request& r, const std::shared_ptr<SharedFd>& file, std::uint64_t offset,
           std::uint64_t length) const {
    if (!offLoop || r.head || length == 0) return 0;
    std::vector<char> bytes(std::min<std::uint64_t>(length, kWarmRead));
    std::size_t n = 0;
    return Read(r, file, offset, bytes, n);
  }

  static constexpr std::uint64_t kWarmRead = 64 * 1024;
};

// LastModifiedText is FormatHttpDate(mod), kept for the file served last on
// this thread: its text, longer than a short string, would be allocated for
// every request. Valid until the thread's next call; Set copies it at once.
std::string_view LastModifiedText(std::int64_t mod) {
  thread_local std::int64_t last = -1;
  thread_local std::string text;
  if (mod != last || text.empty()) {
    text = FormatHttpDate(mod);
    last = mod;
  }
  return text;
}

// ServeFile answers with file, described by st and named name. keptAs is the
// path under which the loop's FileMetaCache may keep its bytes; empty for
// none.
void ServeFile(ResponseWriter& w, Request& r, const std::shared_ptr<SharedFd>& file,
               const struct stat& st, std::string_view name, const Lane& lane,
               std::string_view keptAs = {}) {
  const int fd = file->Get();
  HeaderMap& h = w.Header();
  const std::int64_t mod = st.st_mtim.tv_sec;
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  h.Set("Last-Modified", LastModifiedText(mod));

  PreconditionResult pre = EvaluatePreconditions(r, mod);
  if (pre.status == 304) {
    NotModified(w);
    return;
  }
  if (pre.status != 0) {
    w.WriteHeader(pre.status);
    return;
  }

  if (!h.Has("Content-Type")) {
    std::string_view type = TypeByExtension(Extension(name));
    if (type.empty()) {
      // Sniffing looks at the start of the file, also when a range is asked for.
      char prefix[512];
      std::size_t n = 0;
      if (int err = lane.Read(r, file, 0,
                              std::span(prefix, std::min<std::uint64_t>(size, sizeof prefix)), n)) {
        ReplyOpenError(w, err, lane.name);
        return;
      }
      type = DetectContentType(std::string_view(prefix, n));
    }
    h.Set("Content-Type", type);
  }
  h.Set("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  std::vector<std::string_view> rangeFields = r.header.Values("Range");
  if (pre.useRange && rangeFields.size() == 1) {
    RangeRequest req = ParseRange(rangeFields[0], size);
    if (req.kind == RangeRequest::Kind::kUnsatisfiable) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      ReplyError(w, "416 Range Not Satisfiable", 416);
      return;
    }
    ranges = std::move(req.ranges);
  }

  if (int err = lane.Warm(r, file, ranges.empty() ? 0 : ranges.front().start,
                          ranges.empty() ? size : ranges.front().length)) {
    ReplyOpenError(w, err, lane.name);
    return;
  }
  if (ranges.empty()) {
    if (MaySendLength(w)) h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (size == 0) return;
    const std::string* kept =
        keptAs.empty() || lane.offLoop ? nullptr : ThisThreadMetaCache().Body(keptAs, st, fd);
    if (kept != nullptr) {
      w.Write(*kept);
    } else {
      w.WriteFile(fd, 0, size);
    }
    return;
  }

  if (ranges.size() == 1) {
    const ByteRange& only = ranges.front();
    h.Set("Content-Range", ContentRange(only, size));
    if (MaySendLength(w)) h.Set("Content-Length", std::to_string(only.length));
    w.WriteHeader(206);
    w.WriteFile(fd, only.start, only.length);
    return;
  }

  // multipart/byteranges: each part is "--BOUNDARY", its own Content-Type and
  // Content-Range, a blank line and the bytes; the parts are separated by CRLF
  // and the body ends with "--BOUNDARY--".
  const std::string boundary = RandomBoundary();
  const std::string partType(h.Get("Content-Type"));
  std::vector<std::string> heads;
  heads.reserve(ranges.size());
  std::uint64_t total = 0;
  for (const ByteRange& part : ranges) {
    std::string head = heads.empty() ? "--" : "\r\n--";
    head += boundary;
    head += "\r\n";
    if (!partType.empty()) head += "Content-Type: " + partType + "\r\n";
    head += "Content-Range: " + ContentRange(part, size) + "\r\n\r\n";
    total += head.size() + part.length;
    heads.push_back(std::move(head));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  total += tail.size();

  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  if (MaySendLength(w)) h.Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (w.Write(heads[i]).err) return;
    if (w.WriteFile(fd, ranges[i].start, ranges[i].length).err) return;
  }
  w.Write(tail);
}

// Examined is what the file system says about the file a request names.
struct Examined {
  int err = 0;  // an errno, or kNotAFile; nothing else is set then
  std::shared_ptr<SharedFd> file;
  struct stat st {};
  bool shared = false;  // on a shared file system
  // For a directory asked for with its trailing slash: its index page, or
  // that it has none (the directory's page). A directory that stands but
  // cannot be opened (err) has none when its index page cannot be examined
  // by its path either.
  std::shared_ptr<SharedFd> index;
  struct stat indexSt {};
  bool withoutIndex = false;
};

// HasIndexPage tells whether the directory dir, which could not be opened,
// has an index page, looked up by its path.
bool HasIndexPage(const std::string& dir) {
  struct stat st;
  return ::stat(base::JoinPath(dir, "index.html").c_str(), &st) == 0 && IsIndexPage(st);
}

// FileSystemOf is the kind of file system of fd, on device dev: as cache, the
// loop's, remembers it, or asked anew off the loop.
FileSystemKind FileSystemOf(int fd, dev_t dev, OpenFileCache* cache) {
  if (cache != nullptr) return cache->FileSystemOf(fd, dev);
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 ? KindOfFileSystem(fs.f_type) : FileSystemKind::kShared;
}

// Examine opens and examines name, whose stat (links followed) gave statErr
// and st, or which is stat'ed first when statErr is negative; for a directory
// asked for with a slash, it looks up its index page too. On a loop, cache is
// that loop's open-file cache; off the loop it is null.
Examined Examine(const std::string& name, int statErr, const struct stat& known, bool slash,
                 OpenFileCache* cache) {
  Examined out;
  struct stat st = known;
  if (statErr < 0) statErr = ::stat(name.c_str(), &st) == 0 ? 0 : errno;
  // Not opened at all: opening a device can have effects of its own.
  if (statErr == 0 && !Served(st)) {
    out.err = kNotAFile;
    return out;
  }
  // A regular file served lately is still open; the stat tells whether that
  // descriptor still stands for it.
  if (statErr == 0 && S_ISREG(st.st_mode) && cache != nullptr) {
    if (std::shared_ptr<SharedFd> kept = cache->Find(name, st)) {
      out.file = std::move(kept);
      out.st = st;
      return out;
    }
  }
  int fd = OpenToServe(name, cache);
  if (fd < 0) {
    out.err = errno;
    if (slash && statErr == 0 && S_ISDIR(st.st_mode) && !Gone(out.err)) {
      out.withoutIndex = !HasIndexPage(name);
    }
    return out;
  }
  out.file = std::make_shared<SharedFd>(fd);
  if (::fstat(fd, &out.st) != 0) {
    out.err = errno;
    return out;
  }
  const FileSystemKind kind = FileSystemOf(fd, out.st.st_dev, cache);
  // The kernel's files (in /proc, /sys) tell no size and are no files of a
  // tree; its directories are listed like any other.
  if (!Served(out.st) || (kind == FileSystemKind::kKernel && S_ISREG(out.st.st_mode))) {
    out.err = kNotAFile;
    return out;
  }
  out.shared = kind == FileSystemKind::kShared;
  if (S_ISREG(out.st.st_mode) && kind == FileSystemKind::kLocal && cache != nullptr) {
    cache->Keep(name, out.file, out.st);
  }
  if (!S_ISDIR(out.st.st_mode) || !slash) return out;
  // Only a regular file named index.html is an index page.
  struct stat indexSt;
  if (::fstatat(fd, "index.html", &indexSt, 0) != 0 || !IsIndexPage(indexSt)) {
    out.withoutIndex = true;
    return out;
  }
  int indexFd = ::openat(fd, "index.html", kOpenFlags);
  if (indexFd < 0) {
    out.err = errno;  // an index page that cannot be opened is not listed instead
    return out;
  }
  auto index = std::make_shared<SharedFd>(indexFd);
  if (::fstat(indexFd, &indexSt) != 0) {
    out.err = errno;
    return out;
  }
  if (!IsIndexPage(indexSt)) {  // replaced meanwhile
    out.withoutIndex = true;
    return out;
  }
  out.index = std::move(index);
  out.indexSt = indexSt;
  return out;
}

// ExamineOffLoop is Examine on the blocking lane, for a path that may lie on
// a shared file system. The job owns what it touches: it may outlive the
// request.
Examined ExamineOffLoop(Request& r, const std::string& name, bool slash,
                        const FileServerOptions& options) {
  struct Job {
    std::string name;
    int statErr = -1;
    struct stat st {};
    Examined out;
  };
  auto job = std::make_shared<Job>();
  job->name = name;
  // The directory-page test may have stat'ed the path for this request.
  if (r.memo != nullptr && r.memo->stat.valid && r.memo->stat.path == name) {
    job->statErr = r.memo->stat.err;
    job->st = r.memo->stat.st;
  }
  base::Error failed = RunOffLoop(r, [job, slash, before = options.beforeSharedCall] {
    if (before) before(job->name);
    job->out = Examine(job->name, job->statErr, job->st, slash, nullptr);
  });
  if (failed) {
    Examined out;
    out.err = ENOMEM;  // only an allocation can throw there
    return out;
  }
  return std::move(job->out);
}

void Serve(const std::string& root, const FileServerOptions& options, ResponseWriter& w,
           Request& r) {
  const std::string& path = r.path;
  // A NUL would cut the name short in the system call; no file has one.
  if (path.find('\0') != std::string::npos) {
    ReplyError(w, "404 page not found", 404);
    return;
  }
  // Hidden entries are files, so only the last element can name one.
  if (options.hidden && options.hidden(LastElement(path))) {
    ReplyError(w, "404 page not found", 404);
    return;
  }
  if (path.ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  const std::string name = base::UnderRoot(root, path);
  const bool slash = !path.empty() && path.back() == '/';
  const Lane lane{name, options.shared ? options.shared(name) : SharedFileSystemsInUse(),
                  options.beforeSharedCall};

  Examined found;
  if (lane.offLoop) {
    found = ExamineOffLoop(r, name, slash, options);
  } else {
    struct stat st;
    const int statErr = StatForRequest(r, name, st, false);
    found = Examine(name, statErr, st, slash, &ThisThreadFileCache());
  }
  if (found.shared) NoteSharedFileSystem();
  if (found.err != 0) {
    if (options.page && found.withoutIndex) {
      ServePageWithout(w, r, *options.page, OpenFailureOf(found.err, name).text);
    } else {
      ReplyOpenError(w, found.err, name);
    }
    return;
  }

  const struct stat& st = found.st;
  if (S_ISDIR(st.st_mode) && !slash) {
    LocalRedirect(w, r, ListingHref(std::string(LastElement(path)) + "/"));
    return;
  }
  if (!S_ISDIR(st.st_mode) && slash) {
    LocalRedirect(w, r, "../" + EscapePath(LastElement(path)));
    return;
  }
  if (found.index) {
    ServeFile(w, r, found.index, found.indexSt, "index.html", lane);
  } else if (found.withoutIndex && options.page) {
    ServePage(w, r, found.file, *options.page, options);
  } else if (S_ISDIR(st.st_mode)) {
    ServeListing(w, r, found.file, st, options);
  } else {
    ServeFile(w, r, found.file, st, name, lane, name);
  }
}

}  // namespace

Handler FileServer(std::string root, FileServerOptions options) {
  NoteServedRoot(root);
  return [root = std::move(root), options = std::move(options)](ResponseWriter& w, Request& r) {
    Serve(root, options, w, r);
  };
}

}  // namespace httpd
