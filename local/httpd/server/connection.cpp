#include "httpd/server/connection.h"

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "httpd/core/request_memo.h"
#include "httpd/http/request_target.h"
#include "httpd/server/asio_off_loop.h"
#include "httpd/server/conn_writer.h"
#include "httpd/server/receive_buffer_spares.h"
#include "httpd/server/stack_pool.h"

namespace httpd {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kHeaderLimit = 1 << 20;
// An unread request body up to this size is read and dropped so that the
// connection can serve the next request; a longer one closes the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::size_t kReadReserve = 2048;
// Requests a connection may have served in a row, read as soon as the one
// before was answered, before it waits behind the loop's other connections.
constexpr unsigned kInARow = 16;
// Beast limits the request head but not a chunk-size line, its extensions or
// the trailer: without a cap on the buffer, a client that never ends one of
// them would grow it without bound.
constexpr std::size_t kBufferLimit = 2 * kHeaderLimit;

// SendError sends the server's own answer to a request it refuses, 431 or 400.
void SendError(SocketIo& io, int code) {
  std::string_view msg = code == 431 ? std::string_view(
                                           "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                           "Content-Type: text/plain; charset=utf-8\r\n"
                                           "Connection: close\r\nContent-Length: 35\r\n\r\n"
                                           "431 Request Header Fields Too Large")
                                     : std::string_view(
                                           "HTTP/1.1 400 Bad Request\r\n"
                                           "Content-Type: text/plain; charset=utf-8\r\n"
                                           "Connection: close\r\nContent-Length: 15\r\n\r\n"
                                           "400 Bad Request");
  iovec iov{const_cast<char*>(msg.data()), msg.size()};
  io.WriteAll(&iov, 1);
}

// BodyLength returns the Content-Length of a request whose header the parser
// accepted, or -1 when the body is chunked or has no length.
std::int64_t BodyLength(const HeaderMap& h) {
  if (h.Has("Transfer-Encoding")) return -1;
  std::string_view v = h.Get("Content-Length");
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || v.empty()) return -1;
  return n;
}

// HeadReadStatus is the status that answers a head that could not be read:
// 0 when the peer went away or the connection broke, so that no one listens.
int HeadReadStatus(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
      ec == http::error::partial_message || ec.category() == boost::system::system_category()) {
    return 0;
  }
  return 400;
}

// FillRequest puts what the layers see of a parsed head into req. It is false
// for a head that the parser took but that cannot be served.
bool FillRequest(const RequestParser& parser, const std::string& peer, Request& req) {
  const auto& msg = parser.get();
  // Only chunked framing is decoded. With any other coding the body's end is
  // unknown (or its bytes undecoded), and taking it for no body at all would
  // let those bytes pass for the next request. HTTP/1.0 has no transfer
  // codings: one there is faulty framing (RFC 9112, section 6.1).
  const std::size_t codings = msg.count(http::field::transfer_encoding);
  if (codings > 0 && (msg.version() < 11 || !parser.chunked() || codings != 1 ||
                      !base::EqualFold(msg[http::field::transfer_encoding], "chunked"))) {
    return false;
  }
  // HTTP/1.1 requires exactly one Host; two let a proxy and this server
  // disagree on which site the request is for (RFC 9112, section 3.2).
  const std::size_t hosts = msg.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return false;

  req.method.assign(msg.method_string());
  req.target.assign(msg.target());
  req.protoMajor = static_cast<int>(msg.version() / 10);
  req.protoMinor = static_cast<int>(msg.version() % 10);
  req.header.Clear();
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.host.assign(req.header.Get("Host"));
  req.remoteAddr = peer;
  req.account.clear();
  // HEAD is served as GET, and the writer sends only the head of that
  // answer: so the two cannot disagree on a header (RFC 9110, section 9.3.2).
  req.head = req.method == "HEAD";
  if (req.head) req.method.assign("GET");
  return ParseRequestTarget(req.target, req);
}

// A request without a body still needs a reader that says so.
class EmptyBody final : public BodyReader {
 public:
  ReadResult Read(std::span<char>) override { return {}; }
};

// Scratch is what a connection's task needs while it serves requests. An idle
// connection keeps no task, so a keep-alive client's every request gets a new
// one; the scratch of ended tasks is kept by their loop's thread, and a new
// task takes one whose strings and tables have grown to what requests need,
// instead of allocating them afresh.
struct Scratch {
  Scratch() { req.header.Reserve(16); }
  ResponseBuffers bufs;
  Request req;
  RequestMemo memo;
  HeadArena head;
};

// ScratchLease takes a scratch from the calling thread's spares and gives it
// back when the task ends (its stack unwinds on the same thread).
class ScratchLease {
 public:
  ScratchLease() {
    auto& spares = Spares();
    if (spares.empty()) {
      s_ = std::make_unique<Scratch>();
    } else {
      s_ = std::move(spares.back());
      spares.pop_back();
    }
  }
  ~ScratchLease() {
    // A few are enough for the tasks of one loop at a time; one that grew
    // for a rare large head goes.
    constexpr std::size_t kSpares = 32;
    constexpr std::size_t kLarge = 64 * 1024;
    auto& spares = Spares();
    if (spares.size() >= kSpares || s_->bufs.head.capacity() > kLarge ||
        s_->bufs.body.capacity() > kLarge) {
      return;
    }
    s_->req.body = nullptr;
    s_->req.memo = nullptr;
    s_->req.offLoop = nullptr;
    s_->req.uploadMemory = nullptr;
    s_->req.responseMemory = nullptr;
    spares.push_back(std::move(s_));
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch* operator->() const { return s_.get(); }

 private:
  static std::vector<std::unique_ptr<Scratch>>& Spares() {
    thread_local std::vector<std::unique_ptr<Scratch>> spares;
    return spares;
  }
  std::unique_ptr<Scratch> s_;
};

}  // namespace

Connection::Connection(ConnStream& stream, const Handler& handler, std::string peer,
                       ServerBudgets& budgets, base::WorkPool* work, IdleRegistry::Loop* idle)
    : stream_(stream),
      executor_(stream_.Executor()),
      handler_(handler),
      peer_(std::move(peer)),
      budget_(budgets.heads),
      uploads_(*this, budgets.uploads),
      responses_(*this, budgets.responses),
      buf_(kBufferLimit),
      work_(work),
      idle_(idle) {}

void Connection::Start() {
  // A new connection's request has mostly arrived by the time it is accepted:
  // reading it at once saves waiting for input, a trip through the loop that
  // costs more than the read that finds nothing.
  ReserveForHead(buf_, kReadReserve);
  auto space = buf_.prepare(kReadReserve);
  ssize_t n = stream_.TryRecv(space.data(), space.size());
  if (n > 0) {
    buf_.commit(static_cast<std::size_t>(n));
    OnInput();
    return;
  }
  ShrinkIdle(buf_);
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;  // gone before its request
  WaitForInput(true);
}

void Connection::WaitForInput(bool drained) {
  if (idle_ != nullptr) idle_->Add(*this);
  stream_.WaitInput(drained, std::shared_ptr<InputWaiter>(shared_from_this(), this));
}

void Connection::InputReady(const boost::system::error_code& ec) {
  LeaveIdle();
  // Closed while idle, perhaps after the wake-up was queued: nothing to serve.
  if (!ec && stream_.IsOpen()) OnInput();
}

void Connection::OnInput() {
  try {
    Spawn();
  } catch (const std::exception& e) {
    // No stack for a coroutine: drop this connection, keep serving.
    base::Log(std::string("http: cannot serve connection: ") + e.what());
  }
}

void Connection::Spawn() {
  boost::asio::spawn(
      executor_, std::allocator_arg, PooledStack(),
      [self = shared_from_this()](boost::asio::yield_context yield) { self->Run(yield); },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          base::Log(std::string("http: connection failed: ") + ex.what());
        } catch (...) {
          base::Log("http: connection failed");
        }
      });
}

void Connection::Refuse(SocketIo& io, int status) {
  if (status != 0) SendError(io, status);
  Close();
}

void Connection::Close(bool peerDone) {
  // With input pending, the peer may still be sending: linger so that it
  // receives the response rather than a reset. A peer that said its request
  // was its last, and sent all of it, has nothing more to send.
  if (buf_.size() > 0 || (!peerDone && stream_.HasInput())) {
    buf_.clear();
    stream_.CloseLingering();
    return;
  }
  // close(2) sends the FIN: nothing else holds the descriptor.
  stream_.Close();
}

bool Connection::BeforeRead(bool wait) {
  if (inBody_) {
    if (uploads_.Evicted() || responses_.Evicted() || MemoryBudget::Evicted(*this)) return false;
    // Bytes unparsed before a read are the start of a chunk-size line or of
    // the trailer, and count as a head's.
    if (buf_.size() > 0) {
      const auto held = buf_.data();
      linesTooLong_ = ConnBodyReader::LinesTooLong(
          std::string_view(static_cast<const char*>(held.data()), held.size()));
      if (linesTooLong_) return false;
    }
    if (!wait) return true;
    const std::size_t held = buf_.size() > 0 ? buf_.capacity() : 0;
    if (held == headHeld_) return true;
    headHeld_ = held;
    if (held > 0) return budget_.Hold(*this, held);
    budget_.Release(*this);
    return true;
  }
  // A head that comes whole with its first read costs the budget nothing.
  if (!wait && headReads_++ == 0) return true;
  if (MemoryBudget::Evicted(*this)) return false;
  // Told once per size of the buffer, not once per read.
  const std::size_t held = buf_.capacity();
  if (held == headHeld_) return true;
  headHeld_ = held;
  return budget_.Hold(*this, held);
}

bool Connection::CloseIdle() {
  // Bytes that came meanwhile are a request begun, and the wait is about to
  // end with them.
  if (stream_.HasInput()) return false;
  // The pending wait ends with operation_aborted and lets go of the connection.
  stream_.Close();
  return true;
}

void Connection::Evict() {
  // Wakes the waiting read on the connection's own thread; by then the head
  // may be finished and another one begun, which ReadHead tells apart.
  boost::asio::post(executor_, [self = shared_from_this()] {
    if (self->headHeld_ == 0) return;
    self->stream_.Cancel();
  });
}

bool Connection::Share::Hold(std::size_t bytes) {
  if (Evicted()) return false;
  if (holding_ && bytes == told_) return true;
  holding_ = true;
  told_ = bytes;
  return budget_.Hold(*this, bytes);
}

bool Connection::Share::HoldIfRoom(std::size_t bytes) {
  if (Evicted()) return false;
  if (holding_ && bytes <= told_) return Hold(bytes);
  if (!budget_.HoldIfRoom(*this, bytes)) return false;
  holding_ = true;
  told_ = bytes;
  return true;
}

void Connection::Share::Release() {
  if (!holding_) return;
  budget_.Release(*this);
  holding_ = false;
  told_ = 0;
}

void Connection::Wake() {
  // By the time this runs the request may be over and the share given back:
  // then the socket's wait is for the next request, and stays.
  boost::asio::post(executor_, [self = shared_from_this()] {
    if (!self->uploads_.Evicted() && !self->responses_.Evicted()) return;
    self->stream_.Cancel();
  });
}

void Connection::ReadHead(SocketIo& io, RequestParser& parser, boost::system::error_code& ec) {
  struct Finish {
    Connection& c;
    SocketIo& io;
    ~Finish() {
      io.SetReadObserver(nullptr);
      if (c.headHeld_ == 0) return;
      c.budget_.Release(c);
      c.headHeld_ = 0;
    }
  } finish{*this, io};
  headReads_ = 0;
  io.SetReadObserver(this);
  for (;;) {
    http::read_header(io, buf_, parser, ec);
    if (ec != boost::asio::error::operation_aborted || headHeld_ == 0) return;
    if (MemoryBudget::Evicted(*this)) {
      ec = http::error::header_limit;
      return;
    }
    // The notice was meant for an earlier head of this connection.
  }
}

void Connection::Run(boost::asio::yield_context yield) {
  SocketIo io(stream_.Ops(yield), peer_);
  ScratchLease scratch;
  ResponseBuffers& bufs = scratch->bufs;
  Request& req = scratch->req;
  EmptyBody emptyBody;
  RequestMemo& memo = scratch->memo;
  req.memo = &memo;
  std::optional<AsioOffLoop> offLoop;
  if (work_ != nullptr) offLoop.emplace(*work_, executor_, yield);
  req.offLoop = offLoop ? &*offLoop : nullptr;
  req.uploadMemory = &uploads_;
  req.responseMemory = &responses_;
  ReserveForHead(buf_, kReadReserve);
  unsigned inARow = 0;

  for (;;) {
    std::optional<RequestParser> parser;
    parser.emplace(scratch->head);
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);

    boost::system::error_code ec;
    ReadHead(io, *parser, ec);
    if (ec) {
      Refuse(io, HeadReadStatus(ec));
      return;
    }
    if (!FillRequest(*parser, peer_, req)) {
      Refuse(io, 400);
      return;
    }
    memo.Clear();

    const bool http11 = parser->get().version() >= 11;
    const bool expectContinue = http11 && base::EqualFold(req.header.Get("Expect"), "100-continue");
    ConnResponseWriter w(io, bufs, req.head, http11, parser->get().keep_alive());
    ConnBodyReader body(io, buf_, *parser, w, BodyLength(req.header), expectContinue);
    req.body = parser->is_done() ? static_cast<BodyReader*>(&emptyBody) : &body;
    parser->eager(true);

    bool keep = true;
    // What the request held of the budgets goes back when it ends, however.
    struct EndBody {
      Connection& c;
      SocketIo& io;
      ~EndBody() {
        io.SetReadObserver(nullptr);
        c.inBody_ = false;
        c.uploads_.Release();
        c.responses_.Release();
        if (c.headHeld_ == 0) return;
        c.budget_.Release(c);
        c.headHeld_ = 0;
      }
    };
    std::optional<EndBody> endBody;
    endBody.emplace(EndBody{*this, io});
    inBody_ = true;
    linesTooLong_ = false;
    io.SetReadObserver(this);
    // Only a handler's own failures are caught here. Anything else passes:
    // among them the unwinding of this coroutine's stack when its loop is
    // destroyed while it waits, which must reach the coroutine's base (spawn
    // lets it through there, and logs any other).
    try {
      handler_(w, req);
    } catch (const std::exception& e) {
      base::Log("http: panic serving " + peer_ + ": " + e.what());
      keep = false;
    }
    req.body = nullptr;
    int refusal = body.Refusal();
    // A chunk line or trailer too long, or one too many for the budget.
    if (refusal == 0 && (linesTooLong_ || MemoryBudget::Evicted(*this))) refusal = 431;
    if (keep && refusal != 0 && !w.HeadSent()) {
      // The request itself was bad; what the handler made of it stays unsent.
      Refuse(io, refusal);
      return;
    }
    // A request told to give its memory back ends its connection too: an
    // answer whose client does not read gets nothing more, an upload its
    // answer, and its client may still be sending. One whose connection
    // broke under its body has no one left to answer.
    if (responses_.Evicted() || body.Broken()) keep = false;
    if (keep) keep = w.Finish();
    if (uploads_.Evicted()) keep = false;
    if (keep && !parser->is_done()) keep = body.Drain(kDrainLimit);
    endBody.reset();
    if (!keep) {
      Close(!parser->get().keep_alive() && parser->is_done());
      return;
    }
    if (buf_.size() == 0) {
      // Under load the next request has often come while this one was
      // served: reading it now saves a trip through the loop, and a read
      // that finds nothing proves the socket empty, so the wait that follows
      // need not re-arm it. Every so often the loop's other connections get
      // their turn first, however fast this client sends.
      if (++inARow % kInARow == 0) {
        ShrinkIdle(buf_);
        WaitForInput(false);
        return;
      }
      // Where the stream knows itself empty since this request's reads, the
      // read would find nothing: wait at once.
      if (stream_.EmptySinceRead()) {
        ShrinkIdle(buf_);
        WaitForInput(true);
        return;
      }
      auto space = buf_.prepare(kReadReserve);
      const ssize_t n = stream_.TryRecv(space.data(), space.size());
      if (n > 0) {
        buf_.commit(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        Close(true);  // the peer is done, or the connection broke
        return;
      }
      // Nothing pipelined: give the stack and buffers back while idle.
      ShrinkIdle(buf_);
      stream_.WatchPeerShutdown();
      WaitForInput(true);
      return;
    }
  }
}

}  // namespace httpd
