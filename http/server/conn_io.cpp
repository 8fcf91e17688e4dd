/*
 * Moves bytes between one socket and its read buffer. fill suspends the coroutine until something
 * arrives, while fillNow takes only what the kernel already holds; both append behind the
 * unconsumed bytes. Failures are kept in flags that are not reset here, and the connection loop
 * reads them before it serves another request.
 */
#include "http/server/conn_io.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace http {

namespace asio = boost::asio;

namespace {
// How long a closing connection keeps accepting the caller's bytes after our last reply.
constexpr auto kLingerWait = std::chrono::milliseconds(500);
}  // namespace

asio::awaitable<size_t> ConnIo::fill(size_t limit) {
  size_t have = buf_.size();
  // A full buffer also returns 0, which looks like the end of the stream, so callers need a limit
  // above what is buffered.
  if (have >= limit) co_return 0;
  char* into = buf_.prepare(std::min(limit - have, kReadChunk));
  size_t room = std::min(buf_.room(), limit - have);
  boost::system::error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(into, room),
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // An orderly end by the peer is not a failure; only other errors set the flag.
    if (ec != asio::error::eof) readFailed_ = true;
    co_return 0;
  }
  buf_.commit(n);
  co_return n;
}

size_t ConnIo::fillNow(size_t limit) {
  size_t have = buf_.size();
  if (have >= limit) return 0;
  char* into = buf_.prepare(std::min(limit - have, kReadChunk));
  size_t room = std::min(buf_.room(), limit - have);
  ssize_t n = ::recv(socket_.native_handle(), into, room, MSG_DONTWAIT);
  // EAGAIN, EWOULDBLOCK and EINTR just mean nothing was read this time.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) readFailed_ = true;
  // The end of the stream is left to the next wait, which sees it again.
  if (n <= 0) return 0;
  buf_.commit(static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

asio::awaitable<bool> ConnIo::send(std::string_view data) {
  if (sendFailed_) co_return false;
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) sendFailed_ = true;
  co_return !ec;
}

asio::awaitable<void> ConnIo::lingeringClose() {
  boost::system::error_code ec;
  // Errors are ignored here because close() follows in any case.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket_.get_executor(), kLingerWait);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  close();
}

void ConnIo::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace http
