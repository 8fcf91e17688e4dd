#include "http/conn/stream.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "http/conn/io_failure.h"
#include "runtime/await_op.h"

namespace http {

namespace asio = boost::asio;
using runtime::kAwaitOp;

namespace {
// How long a closing connection keeps accepting the peer's bytes after our last ones.
constexpr auto kLingerWait = std::chrono::milliseconds(500);
}  // namespace

Stream::Lowest& Stream::socket() {
  return std::visit([](auto& t) -> Lowest& { return t.lowest_layer(); }, transport_);
}

const Stream::Lowest& Stream::socket() const {
  return std::visit([](const auto& t) -> const Lowest& { return t.lowest_layer(); }, transport_);
}

void Stream::startTls(asio::ssl::context& ctx) {
  Socket s = std::move(std::get<Socket>(transport_));
  transport_.emplace<TlsSocket>(std::move(s), ctx);
}

namespace {

// Whether the TLS layer holds received bytes that no read has handed out: decrypted or not
// in the record layer, or still in the memory channel between the socket and the library.
bool tlsHoldsInput(Stream::TlsSocket& t) {
  SSL* ssl = t.native_handle();
  return SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

}  // namespace

bool Stream::inputWaiting() {
  if (TlsSocket* t = tls(); t && (tlsInputDropped_ || tlsHoldsInput(*t))) return true;
  char byte;
  ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void Stream::moveTo(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  auto protocol = socket().local_endpoint(ec).protocol();
  int fd = socket().release(ec);
  Socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (TlsSocket* t = tls()) {
    // The session goes along: the new layer takes over the same SSL object, which the old
    // one would otherwise free with itself.
    SSL* ssl = t->native_handle();
    // The new layer comes with a channel of its own: what the old one holds is lost.
    tlsInputDropped_ = tlsInputDropped_ || tlsHoldsInput(*t);
    SSL_up_ref(ssl);
    transport_.emplace<TlsSocket>(std::move(moved), ssl);
  } else {
    transport_.emplace<Socket>(std::move(moved));
  }
}

asio::mutable_buffer Stream::fillSpace(size_t limit) {
  size_t have = buf_.size();
  if (have >= limit) return {};
  char* into = buf_.prepare(std::min(limit - have, kReadChunk));
  return asio::buffer(into, std::min(buf_.room(), limit - have));
}

size_t Stream::filled(const boost::system::error_code& ec, size_t n) {
  if (ec) {
    readEc_ = ec;
    // A TLS peer that closes without its close alert ends the stream all the same: the
    // framing of the message, not the alert, says whether everything arrived.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      peerClosed_ = true;
    } else {
      readFailed_ = true;
    }
    return 0;
  }
  buf_.commit(n);
  return n;
}

size_t Stream::fillNow(size_t limit) {
  size_t have = buf_.size();
  if (have >= limit || isTls()) return 0;
  char* into = buf_.prepare(std::min(limit - have, kReadChunk));
  size_t room = std::min(buf_.room(), limit - have);
  // A look at the socket itself: on TCP what the kernel holds is what the stream holds.
  ssize_t n = ::recv(socket().native_handle(), into, room, MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    readEc_.assign(errno, boost::system::system_category());
    readFailed_ = true;
  }
  if (n <= 0) return 0;
  buf_.commit(static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

Error Stream::readError() const {
  if (peerClosed_ && !readFailed_) return makeError(std::string(kUnexpectedEof), Error::Kind::readFailed);
  return makeError(ioFailure("read", socket(), readEc_), Error::Kind::readFailed);
}

Result<void> Stream::sent(const boost::system::error_code& ec) {
  if (!ec) return Result<void>{};
  sendFailed_ = true;
  sendError_ = makeError(ioFailure("write", socket(), ec));
  return sendError_;
}

asio::awaitable<void> Stream::lingeringClose() {
  shutdownSend();
  asio::steady_timer timer(socket().get_executor(), kLingerWait);
  co_await timer.async_wait(kAwaitOp);
  close();
}

void Stream::shutdownSend() {
  boost::system::error_code ec;
  socket().shutdown(Socket::shutdown_send, ec);
}

void Stream::close() {
  boost::system::error_code ec;
  socket().close(ec);
}

}  // namespace http
