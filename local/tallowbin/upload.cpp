#include "tallowbin/upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clean_path.h"
#include "httpd/held_memory.h"
#include "httpd/mapped_bytes.h"
#include "httpd/multipart_reader.h"
#include "httpd/off_loop.h"
#include "httpd/redirect.h"
#include "httpd/url_escape.h"
#include "tallowbin/atomic_file.h"
#include "tallowbin/fs_error.h"
#include "tallowbin/operation_log.h"
#include "tallowbin/real_path.h"
#include "tallowbin/root_dir.h"
#include "tallowbin/unique_fd.h"
#include "tallowbin/upload_temp_name.h"
#include "tallowbin/url_path.h"

namespace tallowbin {
namespace {

constexpr std::string_view kFileField = "file";
// An upload's buffers start small, as a client that stalls holds them all the
// while, and grow while the client fills them up to the write size that keeps
// uploads at disk speed.
constexpr std::size_t kFirstBuffer = 64 * 1024;
constexpr std::size_t kCopyBuffer = 1024 * 1024;
constexpr char kBuffersFull[] = "upload: the server's upload buffers are full";

// storedName is the last element of the submitted file name, or "" when that
// cannot name a file in the directory.
std::string_view storedName(std::string_view submitted) {
  std::size_t slash = submitted.rfind('/');
  std::string_view name = slash == std::string_view::npos ? submitted : submitted.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return {};
  }
  // Such a name would be hidden from listings and, an hour later, removed as
  // an upload a dead server left behind.
  if (isUploadTempName(name)) return {};
  return name;
}

// A buffer on its way to the file, owned by the writing job as much as by the
// upload: the job may outlive the request.
struct Chunk {
  httpd::MappedBytes data;
  std::size_t cap = 0;
  std::size_t held = 0;
  base::Error err;  // of writing it

  // Room makes the buffer at least n bytes long, dropping what it held. Its
  // bytes are not filled in: only what the client sends touches its pages,
  // and they go back to the system when it is freed.
  void Room(std::size_t n) {
    if (cap >= n) return;
    data = {};
    data = httpd::MappedBytes(n);
    cap = n;
  }
};

// fill reads from the part until the chunk is full or the part ends.
base::Error fill(httpd::MultipartPart& part, Chunk& c, bool& ended) {
  // The buffer is filled before it is written: reads come in pieces of the
  // connection's size, and fewer, larger writes cost the system less.
  c.held = 0;
  while (c.held < c.cap) {
    httpd::ReadResult got = part.Read(std::span<char>(c.data.data() + c.held, c.cap - c.held));
    if (got.err) return got.err;
    if (got.n == 0) {
      ended = true;
      break;
    }
    c.held += got.n;
  }
  return {};
}

// copyPart writes the part into the file. Each full buffer is written on the
// work pool while the next one is received: a write can wait for the disk
// when much is waiting to be written back, and a client that sends faster
// than the part is parsed would otherwise keep the loop from its other
// connections for the whole upload; waiting for the write gives them their
// turn once a buffer. The buffers count in the server's budget for upload
// buffers: an upload it chooses to drop ends with an error.
base::Error copyPart(httpd::Request& r, httpd::MultipartPart& part,
                     const std::shared_ptr<AtomicFile>& file, std::uint64_t& copied) {
  auto filling = std::make_shared<Chunk>();
  auto writing = std::make_shared<Chunk>();
  // held tells the budget what the buffers hold; false: give up.
  auto held = [&](std::size_t bytes) {
    return r.uploadMemory == nullptr || r.uploadMemory->Hold(bytes);
  };
  struct Unheld {
    decltype(held)& tell;
    ~Unheld() { tell(0); }
  } unheld{held};
  std::size_t size = kFirstBuffer;  // of the next buffer to fill
  httpd::OffLoop::JobPtr job;       // writing the chunk `writing`, if any
  // written waits for the chunk being written, if any, and counts it.
  auto written = [&]() -> base::Error {
    if (!job) return {};
    httpd::OffLoop::JobPtr done = std::move(job);
    if (auto err = r.offLoop->Wait(*done)) return err;
    if (writing->err) return writing->err;
    copied += writing->held;
    return {};
  };
  bool ended = false;
  while (!ended) {
    filling->Room(size);
    if (!held(filling->cap + writing->cap)) return base::Error(kBuffersFull);
    if (auto err = fill(part, *filling, ended)) {
      // Dropped by the budget while waiting: the wait was cut short for that.
      return held(filling->cap + writing->cap) ? err : base::Error(kBuffersFull);
    }
    // A client that filled the buffer keeps up with it: the next is larger.
    if (filling->held == filling->cap) size = std::min(size * 2, kCopyBuffer);
    if (auto err = written()) return err;
    if (filling->held == 0) break;
    std::swap(filling, writing);
    auto write = [file, c = writing] {
      c->err = file->Write(std::string_view(c->data.data(), c->held));
    };
    if (r.offLoop == nullptr) {  // a request made by hand, in a test
      write();
      if (writing->err) return writing->err;
      copied += writing->held;
      continue;
    }
    job = r.offLoop->Start(std::move(write));
  }
  return written();
}

}  // namespace

base::Error upload(httpd::ResponseWriter& w, httpd::Request& r, const RootDir& root) {
  std::string boundary;
  if (auto err = httpd::MultipartBoundary(r.header.Get("Content-Type"), boundary)) return err;
  httpd::MultipartReader form(*r.body, boundary);
  httpd::MultipartPart* part = nullptr;
  while (true) {
    if (auto err = form.NextPart(part)) return err;
    if (part == nullptr) return base::Error("http: no such file");
    if (part->FormName() == kFileField && part->HasFileName()) break;
  }

  std::string_view name = storedName(part->FileName());
  if (name.empty()) return base::Error("invalid file name");
  const std::string dir = dirPart(r.path);
  const std::string target = toRealPath(base::JoinPath(dir, name), root);

  // The directory is found beneath the root once, and everything after is
  // relative to it: a directory swapped for a link meanwhile changes nothing.
  UniqueFd dirFd;
  if (int err = OpenUnderRoot(dir, dirFd, root)) return BeneathError("open", target, err);
  // The name itself is not followed: a link there, to anything, exists.
  struct stat st;
  if (::fstatat(dirFd.Get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Error("already exists");
    return FsError("open", target, EISDIR);
  }

  // Shared with the publishing job, which may outlive this request.
  auto file = std::make_shared<AtomicFile>();
  if (auto err = file->Open(std::move(dirFd), std::string(name), target)) return err;
  std::uint64_t size = 0;
  if (auto err = copyPart(r, *part, file, size)) return err;
  // The rest of the form must arrive intact too: a body cut off or garbled
  // after the file part stores nothing.
  while (part != nullptr) {
    if (auto err = form.NextPart(part)) return err;
  }
  // Flushing a large file to disk takes seconds; meanwhile the loop serves
  // its other connections.
  if (auto err = httpd::RunErrorOffLoop(r, [file] { return file->Publish(); })) return err;
  logUpload(base::JoinPath(dir, name).substr(1), size, r.remoteAddr);

  // Escaped, so that a directory named with "?", "#" or "%" is not read as the
  // start of a query or fragment, or as an escape.
  httpd::Redirect(w, r, httpd::EscapePath(dir + "/"), 303);
  return {};
}

}  // namespace tallowbin
