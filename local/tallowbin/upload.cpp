#include "tallowbin/upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clean_path.h"
#include "httpd/multipart_reader.h"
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
constexpr std::size_t kCopyBuffer = 1024 * 1024;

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

base::Error copyPart(httpd::MultipartPart& part, AtomicFile& file, std::uint64_t& copied) {
  // The buffer is filled before it is written: reads come in pieces of the
  // connection's size, and fewer, larger writes cost the system less.
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  std::size_t held = 0;
  while (true) {
    httpd::ReadResult got = part.Read(std::span<char>(buf.get() + held, kCopyBuffer - held));
    if (got.err) return got.err;
    held += got.n;
    if (got.n == 0 || held == kCopyBuffer) {
      if (held > 0) {
        if (auto err = file.Write(std::string_view(buf.get(), held))) return err;
        copied += held;
      }
      if (got.n == 0) return {};
      held = 0;
    }
  }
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

  AtomicFile file;
  if (auto err = file.Open(std::move(dirFd), std::string(name), target)) return err;
  std::uint64_t size = 0;
  if (auto err = copyPart(*part, file, size)) return err;
  // The rest of the form must arrive intact too: a body cut off or garbled
  // after the file part stores nothing.
  while (part != nullptr) {
    if (auto err = form.NextPart(part)) return err;
  }
  if (auto err = file.Publish()) return err;
  logUpload(base::JoinPath(dir, name).substr(1), size, r.remoteAddr);

  // Escaped, so that a directory named with "?", "#" or "%" is not read as the
  // start of a query or fragment, or as an escape.
  httpd::Redirect(w, r, httpd::EscapePath(dir + "/"), 303);
  return {};
}

}  // namespace tallowbin
