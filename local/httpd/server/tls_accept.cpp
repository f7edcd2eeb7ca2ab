#include "httpd/server/tls_accept.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "base/ascii.h"
#include "httpd/server/conn_stream.h"
#include "tls/first_bytes.h"
#include "tls/https_redirect.h"

namespace httpd {
namespace {

using boost::asio::ip::tcp;

// A plain-HTTP head longer than this gets the 400: a browser's is far shorter.
constexpr std::size_t kPlainHeadLimit = 16 * 1024;

// PlainHead is what the redirect needs of a request head: "" where the head
// has no such part, or two Host fields.
struct PlainHead {
  std::string_view method;
  std::string_view target;
  std::string_view host;
};

PlainHead ParsePlainHead(std::string_view head) {
  PlainHead out;
  std::size_t eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return out;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  int hosts = 0;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 1);
    eol = head.find('\n');
    line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !base::EqualFold(line.substr(0, colon), "host")) {
      continue;
    }
    ++hosts;
    out.host = base::TrimBlanks(line.substr(colon + 1));
  }
  if (hosts != 1) out.host = {};
  return out;
}

// Accept is one connection from its accept to its handshake's end. Its
// callbacks and timer run on the socket's loop, one thread: no strand.
class Accept : public std::enable_shared_from_this<Accept> {
 public:
  Accept(tcp::socket sock, const tls::ContextHolder& holder,
         std::function<void(TlsConnStream)> ready)
      : sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        holder_(holder),
        ready_(std::move(ready)) {}

  void Start() {
    timer_.expires_after(kTlsHandshakeTimeout);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->timedOut_ = true;
      boost::system::error_code ignored;
      self->sock_.cancel(ignored);
    });
    Peek();
  }

 private:
  void Peek() {
    char head[8];
    const ssize_t n = ::recv(sock_.native_handle(), head, sizeof head, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      WaitThen(false, &Accept::Peek);
      return;
    }
    if (n <= 0) return Close();
    switch (tls::ClassifyFirstBytes(std::string_view(head, static_cast<std::size_t>(n)))) {
      case tls::FirstBytes::kTls:
        return Handshake();
      case tls::FirstBytes::kPlainHttp:
        return ReadPlainHead();
      case tls::FirstBytes::kNeedMore:
        // The socket stays readable with the byte that is there: a wait
        // would end at once. Look again in a moment.
        return PeekSoon();
      case tls::FirstBytes::kUnknown:
        return Close();
    }
  }

  void PeekSoon() {
    auto again = std::make_shared<boost::asio::steady_timer>(sock_.get_executor());
    again->expires_after(std::chrono::milliseconds(5));
    again->async_wait([self = shared_from_this(), again](const boost::system::error_code& ec) {
      if (ec || self->timedOut_) return self->Close();
      self->Peek();
    });
  }

  void Handshake() {
    if (!ssl_) {
      tls::ServerContextPtr ctx = holder_.Current();
      ssl_.reset(ctx ? SSL_new(ctx.get()) : nullptr);
      if (!ssl_ || SSL_set_fd(ssl_.get(), sock_.native_handle()) != 1) {
        ERR_clear_error();
        return Close();
      }
      SSL_set_accept_state(ssl_.get());
      // One read takes in what has come, not one record's header and then
      // its body: half the system calls for small requests.
      SSL_set_read_ahead(ssl_.get(), 1);
      // An idle keep-alive connection gives its record buffers back (29 KiB
      // a connection kept them, 20 without).
      SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
    }
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
      timer_.cancel();
      ready_(TlsConnStream(std::move(sock_), std::move(ssl_)));
      return;
    }
    const int e = SSL_get_error(ssl_.get(), r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) return WaitThen(false, &Accept::Handshake);
    if (e == SSL_ERROR_WANT_WRITE) return WaitThen(true, &Accept::Handshake);
    // A refused handshake (an old protocol, no shared cipher) has had its
    // alert sent; the client learns why from it.
    Close();
  }

  void ReadPlainHead() {
    for (;;) {
      char chunk[4096];
      const ssize_t n = ::recv(sock_.native_handle(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return WaitThen(false, &Accept::ReadPlainHead);
      }
      if (n <= 0) return Close();
      head_.append(chunk, static_cast<std::size_t>(n));
      const std::size_t end = head_.find("\r\n\r\n");
      if (end != std::string::npos || head_.find("\n\n") != std::string::npos) break;
      if (head_.size() > kPlainHeadLimit) break;
    }
    timer_.cancel();
    const PlainHead h = ParsePlainHead(head_);
    answer_ = tls::HttpsRedirectAnswer(h.method, h.host, h.target);
    head_.clear();
    SendAnswer();
  }

  void SendAnswer() {
    while (sent_ < answer_.size()) {
      const ssize_t n = ::send(sock_.native_handle(), answer_.data() + sent_,
                               answer_.size() - sent_, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return WaitThen(true, &Accept::SendAnswer);
      }
      if (n < 0) return Close();
      sent_ += static_cast<std::size_t>(n);
    }
    // The client may still be sending a body: stop, drain, then close, so
    // that it reads the answer rather than a reset.
    TcpConnStream(std::move(sock_)).CloseLingering();
  }

  void WaitThen(bool write, void (Accept::*next)()) {
    if (timedOut_) return Close();
    sock_.async_wait(write ? tcp::socket::wait_write : tcp::socket::wait_read,
                     [self = shared_from_this(), next](const boost::system::error_code& ec) {
                       if (ec || self->timedOut_) return self->Close();
                       ((*self).*next)();
                     });
  }

  void Close() {
    timer_.cancel();
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  tcp::socket sock_;
  boost::asio::steady_timer timer_;
  const tls::ContextHolder& holder_;
  std::function<void(TlsConnStream)> ready_;
  SslPtr ssl_;
  bool timedOut_ = false;
  std::string head_;
  std::string answer_;
  std::size_t sent_ = 0;
};

}  // namespace

void StartTlsAccept(tcp::socket sock, const tls::ContextHolder& holder,
                    std::function<void(TlsConnStream)> ready) {
  std::make_shared<Accept>(std::move(sock), holder, std::move(ready))->Start();
}

}  // namespace httpd
