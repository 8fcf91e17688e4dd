#include "http/conn/stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>

#include "http/conn/io_failure.h"
#include "http/conn/own_socket.h"
#include "runtime/await_op.h"

namespace http {

namespace asio = boost::asio;
using runtime::kAwaitOp;

namespace {
// How long a closing connection keeps accepting the peer's bytes after our last ones.
constexpr auto kLingerWait = std::chrono::milliseconds(500);
}  // namespace

Stream::Lowest& Stream::socket() {
  return visitLayer([](auto& t) -> Lowest& { return t.lowest_layer(); });
}

const Stream::Lowest& Stream::socket() const {
  return visitLayer([](const auto& t) -> const Lowest& { return t.lowest_layer(); });
}

void Stream::startTls(asio::ssl::context& ctx) {
  if (TlsSocket* outer = tls()) {
    auto inner = std::make_unique<NestedTlsSocket>(std::move(*outer), ctx);
    transport_.emplace<Nested>(std::move(inner));
    return;
  }
  Socket s = std::move(std::get<Socket>(transport_));
  transport_.emplace<Tls>(std::make_unique<TlsSocket>(std::move(s), ctx));
}

SSL* Stream::tlsSession() {
  if (isTls()) return withTls([](auto& t) { return t.native_handle(); });
  return nullptr;
}

namespace {

// Whether a TLS layer holds received bytes that no read has handed out: decrypted or not in
// the record layer, or still in the memory channel between the layer below and the library.
bool tlsHoldsInput(SSL* ssl) {
  return SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

}  // namespace

bool Stream::inputWaiting() {
  if (tlsInputDropped_) return true;
  if (NestedTlsSocket* inner = nested()) {
    if (tlsHoldsInput(inner->native_handle()) || tlsHoldsInput(inner->next_layer().native_handle()))
      return true;
  } else if (TlsSocket* t = tls(); t && tlsHoldsInput(t->native_handle())) {
    return true;
  }
  char byte;
  ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

namespace {

// A new layer over `under` that takes over the session `ssl` of an old one, which would
// otherwise free it with itself. The new layer comes with a channel of its own: what the
// old one holds is lost, and `dropped` records it.
template <typename Layer, typename Under>
Layer takeOver(Under&& under, SSL* ssl, bool& dropped) {
  dropped = dropped || tlsHoldsInput(ssl);
  SSL_up_ref(ssl);
  return Layer(std::forward<Under>(under), ssl);
}

}  // namespace

void Stream::moveTo(const runtime::Executor& ex) {
  boost::system::error_code ec;
  auto protocol = ends_.known ? ends_.local.protocol() : socket().local_endpoint(ec).protocol();
  bool nonBlocking = socket().native_non_blocking();
  int fd = socket().release(ec);
  Socket moved(ex);
  moved.assign(protocol, fd, ec);
  // Still ours alone, and non-blocking already when Asio had made it so.
  if (!ec && nonBlocking) markOwnNonBlocking(moved);
  if (NestedTlsSocket* inner = nested()) {
    SSL* outerSsl = inner->next_layer().native_handle();
    SSL* innerSsl = inner->native_handle();
    auto outer = takeOver<TlsSocket>(std::move(moved), outerSsl, tlsInputDropped_);
    transport_.emplace<Nested>(std::make_unique<NestedTlsSocket>(
        takeOver<NestedTlsSocket>(std::move(outer), innerSsl, tlsInputDropped_)));
  } else if (TlsSocket* t = tls()) {
    transport_.emplace<Tls>(std::make_unique<TlsSocket>(
        takeOver<TlsSocket>(std::move(moved), t->native_handle(), tlsInputDropped_)));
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
  n = noteRead(ec, n);
  buf_.commit(n);
  return n;
}

size_t Stream::noteRead(const boost::system::error_code& ec, size_t n) {
  if (ec) {
    // A failure stays the cause: the kernel tells of a reset once, and reads after it find
    // the end.
    if (!readFailed_) readEc_ = ec;
    // A TLS peer that closes without its close alert ends the stream all the same, for
    // whoever only needs to know that it ended (an idle connection, a reply head that never
    // came); whether a message that runs until the close is whole is another matter
    // (endWithoutCloseAlert()).
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      peerClosed_ = true;
      if (ec == asio::ssl::error::stream_truncated) truncated_ = true;
    } else {
      readFailed_ = true;
    }
    return 0;
  }
  return n;
}

size_t Stream::fillNow(size_t limit) {
  size_t have = buf_.size();
  if (have >= limit || isTls()) return 0;
  char* into = buf_.prepare(std::min(limit - have, kReadChunk));
  size_t n = recvNow(into, std::min(buf_.room(), limit - have));
  buf_.commit(n);
  return n;
}

size_t Stream::readNowInto(asio::mutable_buffer into) {
  if (isTls() || !buf_.empty()) return 0;
  return recvNow(static_cast<char*>(into.data()), into.size());
}

size_t Stream::recvNow(char* into, size_t room) {
  // A look at the socket itself: on TCP what the kernel holds is what the stream holds.
  ssize_t n = ::recv(socket().native_handle(), into, room, MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && !readFailed_) {
    readEc_.assign(errno, boost::system::system_category());
    readFailed_ = true;
  }
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t Stream::sendNow(std::string_view data) {
  if (sendFailed_ || isTls()) return 0;
  for (;;) {
    ssize_t n =
        ::send(socket().native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      sent(boost::system::error_code(errno, boost::system::system_category()));
    return 0;
  }
}

Error Stream::readError() const {
  if (peerClosed_ && !readFailed_)
    return makeError(std::string(kUnexpectedEof), Error::Kind::readFailed);
  return makeError(ioFailure("read", ends_, readEc_), Error::Kind::readFailed);
}

Result<void> Stream::sent(const boost::system::error_code& ec) {
  if (!ec) return Result<void>{};
  sendFailed_ = true;
  sendError_ = makeError(ioFailure("write", ends_, ec));
  return sendError_;
}

runtime::Task<void> Stream::lingeringClose() {
  shutdownSend();
  runtime::SteadyTimer timer(socket().get_executor(), kLingerWait);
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
