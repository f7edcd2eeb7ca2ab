#include "tallowbin/zip_stream.h"

#include <algorithm>
#include <utility>

#include "httpd/core/held_memory.h"

namespace tallowbin {
namespace {

constexpr char kBudgetFull[] = "zip: the server's budget for output is full";

// Pieces in flight per pool thread: one being prepared, one waiting.
constexpr std::size_t kPerThread = 2;
constexpr std::size_t kMinWindow = 4;
constexpr std::size_t kMaxWindow = 32;

}  // namespace

ZipStream::ZipStream(httpd::ResponseWriter& w, httpd::Request& r)
    : w_(w), r_(r), writer_([this](std::string_view b) { return send(b); }) {
  unsigned threads = r.offLoop != nullptr ? r.offLoop->Threads(httpd::Lane::kCpu) : 1;
  window_ = std::clamp<std::size_t>(kPerThread * threads, kMinWindow, kMaxWindow);
  // A tree of a million files would hold 80 MiB of records otherwise.
  writer_.SpillDirectory();
}

ZipStream::~ZipStream() {
  // Pieces still being prepared own what they touch and finish on their own.
  if (r_.responseMemory != nullptr) r_.responseMemory->Hold(0);
}

std::size_t ZipStream::held() const {
  std::size_t n = zip::Writer::kBlock + writer_.DirectoryBytes();
  for (const Queued& q : queue_) {
    if (q.piece) n += q.piece->Held();
  }
  return n;
}

base::Error ZipStream::send(std::string_view b) {
  if (b.empty()) return {};
  // The send may wait for the client: what is held meanwhile is told first.
  // Short of room, the pieces in flight are let finish (the deflated ones
  // give back their input), so that a stalled client is counted for what it
  // keeps.
  httpd::HeldMemory* budget = r_.responseMemory;
  if (budget != nullptr && !budget->HoldIfRoom(held())) {
    for (Queued& q : queue_) {
      if (q.job) {
        if (auto err = r_.offLoop->Wait(*q.job)) return err;
        q.job.reset();
      }
    }
    if (!budget->Hold(held())) return base::Error(kBudgetFull);
  }
  httpd::WriteResult wr = w_.Write(b);
  if (wr.err) return wr.err;
  if (wr.n != b.size()) return base::Error("short write");
  return {};
}

base::Error ZipStream::enqueue(Queued q) {
  // The window bounds what the stream holds, and so does the budget while it
  // has no room for another piece: the oldest goes out first. With nothing
  // queued, the piece is held come what may, and the budget drops whoever
  // holds most (a response whose client does not read).
  httpd::HeldMemory* budget = r_.responseMemory;
  const std::size_t cost = q.piece ? q.piece->Held() : 0;
  while (!queue_.empty() &&
         (queue_.size() >= window_ || (budget != nullptr && !budget->HoldIfRoom(held() + cost)))) {
    if (auto err = reapOldest()) return err;
  }
  if (budget != nullptr && queue_.empty() && !budget->Hold(held() + cost)) {
    return base::Error(kBudgetFull);
  }
  if (q.piece) {
    std::shared_ptr<ZipPiece> piece = q.piece;
    if (r_.offLoop == nullptr) {
      piece->Prepare();
    } else {
      const bool deflating = piece->trial || piece->method == ZipMethod::kDeflated;
      q.job = r_.offLoop->Start([piece] { piece->Prepare(); },
                                deflating ? httpd::Lane::kCpu : httpd::Lane::kBlocking);
    }
  }
  queue_.push_back(std::move(q));
  return sendReady();
}

base::Error ZipStream::sendReady() {
  while (!queue_.empty() && (!queue_.front().job || queue_.front().job->Done())) {
    if (auto err = reapOldest()) return err;
  }
  return {};
}

// reapOldest waits for the oldest entry and puts it into the archive. It
// stays queued while it is sent, so that what it holds is counted meanwhile.
base::Error ZipStream::reapOldest() {
  Queued& q = queue_.front();
  if (q.job) {
    if (auto err = r_.offLoop->Wait(*q.job)) return err;
    q.job.reset();
  }
  base::Error err;
  if (q.dir) {
    err = writer_.AddDirectory(q.entry);
  } else {
    const ZipPiece& p = *q.piece;
    const auto method = static_cast<std::uint16_t>(p.method);
    if (p.err) {
      err = base::Error("zip: " + q.entry.name + ": " + p.err.Text(), p.err.Errno());
    } else if (p.whole) {
      err = writer_.AddPreparedFile(q.entry, method, p.out, p.length, p.crc);
    } else {
      if (p.offset == 0) err = writer_.BeginPreparedFile(q.entry, method);
      if (!err) err = writer_.WritePrepared(p.out, p.length, p.crc);
      if (!err && p.last) err = writer_.EndFile();
    }
  }
  queue_.pop_front();
  return err;
}

base::Error ZipStream::addFile(ZipTreeWalk::Item& item) {
  const auto size = static_cast<std::uint64_t>(item.st.st_size);
  auto fd = std::make_shared<const UniqueFd>(std::move(item.fd));
  zip::Entry entry{item.name, static_cast<std::uint32_t>(item.st.st_mode),
                   static_cast<std::int64_t>(item.st.st_mtime), size};
  const bool media = isCompressedMediaName(item.name);
  if (size <= ZipPiece::kSize) {
    auto piece = std::make_shared<ZipPiece>();
    piece->fd = std::move(fd);
    piece->length = static_cast<std::size_t>(size);
    piece->whole = piece->last = true;
    piece->trial = !media;
    return enqueue({std::move(entry), false, std::move(piece), nullptr});
  }
  ZipMethod method = ZipMethod::kStored;
  if (!media) {
    // The job owns what it touches: it may finish after the task has gone.
    auto chosen = std::make_shared<ZipMethod>(ZipMethod::kStored);
    if (auto err = httpd::RunOffLoop(
            r_, [chosen, fd, size] { *chosen = ChooseMethod(fd->Get(), size); })) {
      return err;
    }
    method = *chosen;
  }
  for (std::uint64_t offset = 0; offset < size; offset += ZipPiece::kSize) {
    auto piece = std::make_shared<ZipPiece>();
    piece->fd = fd;
    piece->offset = offset;
    piece->length =
        static_cast<std::size_t>(std::min<std::uint64_t>(ZipPiece::kSize, size - offset));
    piece->last = offset + piece->length == size;
    piece->method = method;
    Queued q{entry, false, std::move(piece), nullptr};
    if (auto err = enqueue(std::move(q))) return err;
    if (w_.BodyDropped()) return {};
  }
  return {};
}

base::Error ZipStream::Run(ZipTreeWalk& walk) {
  ZipTreeWalk::Item item;
  while (walk.Next(item)) {
    if (w_.BodyDropped()) return {};
    base::Error err;
    if (item.dir) {
      zip::Entry entry{item.name, static_cast<std::uint32_t>(item.st.st_mode),
                       static_cast<std::int64_t>(item.st.st_mtime), std::nullopt};
      err = enqueue({std::move(entry), true, nullptr, nullptr});
    } else {
      err = addFile(item);
    }
    if (err) return err;
  }
  while (!queue_.empty()) {
    if (auto err = reapOldest()) return err;
  }
  return writer_.Finish();
}

}  // namespace tallowbin
