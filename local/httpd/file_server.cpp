#include "httpd/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clean_path.h"
#include "base/log.h"
#include "base/read_range.h"
#include "httpd/byte_ranges.h"
#include "httpd/dir_listing.h"
#include "httpd/errno_status.h"
#include "httpd/error_reply.h"
#include "httpd/http_date.h"
#include "httpd/mime_types.h"
#include "httpd/off_loop.h"
#include "httpd/open_file_cache.h"
#include "httpd/preconditions.h"
#include "httpd/request_stat.h"
#include "httpd/sniff.h"
#include "httpd/url_escape.h"

namespace httpd {
namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; reads of
// regular files ignore it.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// ReplyOpenError answers a failure to open or examine the file a request
// names. Opening to read can only miss or be refused; anything else is the
// server's trouble.
void ReplyOpenError(ResponseWriter& w, int err) {
  switch (ErrnoStatus(err)) {
    case 404:
      ReplyError(w, "404 page not found", 404);
      return;
    case 403:
      ReplyError(w, "403 Forbidden", 403);
      return;
    default:
      ReplyError(w, "500 Internal Server Error", 500);
  }
}

// OpenToServe opens name, or gives -1 with errno set. A stale handle is tried
// once more: the name may have been replaced by another machine, and a second
// lookup can find the new file.
int OpenToServe(const std::string& name, OpenFileCache& cache) {
  int fd = ::open(name.c_str(), kOpenFlags);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && cache.Size() > 0) {
    cache.Clear();  // the kept descriptors are the ones to give up first
    fd = ::open(name.c_str(), kOpenFlags);
  }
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

// ReadSortedEntries reads the directory dir, sorts its entries by name and
// measures their listing. For a large directory that takes long (100000
// entries, or a slow file system), so it runs off the loop; the job owns what
// it touches.
int ReadSortedEntries(Request& r, std::shared_ptr<SharedFd> dir, DirNames& names,
                      std::size_t& size) {
  struct Read {
    DirNames names;
    std::size_t size = 0;
    int err = 0;
  };
  auto read = std::make_shared<Read>();
  base::Error failed = RunOffLoop(r, [dir = std::move(dir), read] {
    read->err = ReadDirEntries(dir->Get(), read->names);
    if (read->err != 0) return;
    read->names.Compact();
    read->names.Sort();
    read->size = ListingSize(read->names);
  });
  if (failed) return ENOMEM;  // only an allocation can throw there
  names = std::move(read->names);
  size = read->size;
  return read->err;
}

void ServeListing(ResponseWriter& w, Request& r, const std::shared_ptr<SharedFd>& dir,
                  const struct stat& st, const FileServerOptions& options) {
  if (NotModifiedSince(r, st.st_mtim.tv_sec)) {
    NotModified(w);
    return;
  }
  const int fd = dir->Get();
  DirNames names;
  std::size_t size = 0;
  if (int err = ReadSortedEntries(r, dir, names, size)) {
    // Removed while being read, here or by another machine: gone, as if it
    // had been gone before the request.
    if (err == ENOENT || err == ESTALE) {
      ReplyError(w, "404 page not found", 404);
      return;
    }
    base::Log(std::string("http: error reading directory: ") + std::strerror(err));
    ReplyError(w, "Error reading directory", 500);
    return;
  }
  if (options.hidden) {
    names.EraseIf([&](std::string_view name, bool isDir) {
      if (!options.hidden(name)) return false;
      if (options.onHiddenListed) options.onHiddenListed(fd, name);
      size -= ListingLineSize(name, isDir);
      return true;
    });
  }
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

void ServeFile(ResponseWriter& w, const Request& r, int fd, const struct stat& st,
               std::string_view name) {
  HeaderMap& h = w.Header();
  const std::int64_t mod = st.st_mtim.tv_sec;
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  h.Set("Last-Modified", FormatHttpDate(mod));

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
      base::ReadRangeResult got =
          base::ReadRange(fd, 0, std::span(prefix, std::min<std::uint64_t>(size, sizeof prefix)));
      if (got.err != 0) {
        ReplyOpenError(w, got.err);
        return;
      }
      type = DetectContentType(std::string_view(prefix, got.n));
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

  if (ranges.empty()) {
    if (MaySendLength(w)) h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (size > 0) w.WriteFile(fd, 0, size);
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

  // A regular file served lately is still open; a stat of its path tells
  // whether that descriptor still stands for it.
  OpenFileCache& cache = ThisThreadFileCache();
  struct stat st;
  std::shared_ptr<SharedFd> file;
  if (StatForRequest(r, name, st) == 0 && S_ISREG(st.st_mode)) file = cache.Find(name, st);
  if (!file) {
    int fd = OpenToServe(name, cache);
    if (fd < 0) {
      ReplyOpenError(w, errno);
      return;
    }
    file = std::make_shared<SharedFd>(fd);
    if (::fstat(fd, &st) != 0) {
      ReplyOpenError(w, errno);
      return;
    }
    if (S_ISREG(st.st_mode) && cache.MayKeep(fd, st.st_dev)) cache.Keep(name, file, st);
  }

  const bool slash = !path.empty() && path.back() == '/';
  if (S_ISDIR(st.st_mode) && !slash) {
    LocalRedirect(w, r, ListingHref(std::string(LastElement(path)) + "/"));
    return;
  }
  if (!S_ISDIR(st.st_mode) && slash) {
    LocalRedirect(w, r, "../" + EscapePath(LastElement(path)));
    return;
  }

  std::string_view servedName = name;
  if (S_ISDIR(st.st_mode)) {
    int indexFd = ::openat(file->Get(), "index.html", kOpenFlags);
    if (indexFd >= 0) {
      auto index = std::make_shared<SharedFd>(indexFd);
      struct stat indexSt;
      if (::fstat(indexFd, &indexSt) == 0) {
        file = std::move(index);
        st = indexSt;
        servedName = "index.html";
      }
    }
  }
  if (S_ISDIR(st.st_mode)) {
    ServeListing(w, r, file, st, options);
  } else {
    ServeFile(w, r, file->Get(), st, servedName);
  }
}

}  // namespace

Handler FileServer(std::string root, FileServerOptions options) {
  return [root = std::move(root), options = std::move(options)](ResponseWriter& w, Request& r) {
    Serve(root, options, w, r);
  };
}

}  // namespace httpd
