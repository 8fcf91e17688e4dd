#include "http/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "http/conn/io_failure.h"
#include "http/message/accept_backoff.h"
#include "http/server/connection.h"
#include "http/socket_options.h"
#include "runtime/logger.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kDefaultBacklog = 128;
// Callers accepted in a row before the loop lets the thread's other work run.
constexpr unsigned kAcceptBatch = 64;
// TCP keep-alive on callers' connections.
constexpr KeepAlive kCallerKeepAlive{std::chrono::seconds(15), std::chrono::seconds(15), 9};

int acceptBacklog() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (f >> n && n > 0) return n > 65535 ? 65535 : static_cast<int>(n);
  return kDefaultBacklog;
}

// Whether an IPv6 socket can take IPv4 callers as mapped addresses; probed once.
bool supportsMappedV4() {
  static const bool supported = [] {
    int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v4 >= 0) ::close(v4);
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int off = 0;
    bool ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok || v4 < 0;
  }();
  return supported;
}

// Makes every executor's own descriptors (poll set, wake-up, timer) now. Made when an executor
// gets its first connection instead, they would be wanted just as descriptors run out, and
// the accept loop could only give that connection up. Returns "CALL: reason" on failure.
std::optional<std::string> prepareExecutors(runtime::ExecutorPool& pool) {
  try {
    for (unsigned i = 0; i < pool.size(); ++i) tcp::socket unopened(pool.at(i));
  } catch (const boost::system::system_error& e) {
    return std::string("socket: ") + errnoText(e.code().value());
  }
  return std::nullopt;
}

bool isTemporary(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || err == EAGAIN ||
         err == EWOULDBLOCK || err == ETIMEDOUT;
}

}  // namespace

std::optional<Error> Server::listen(uint16_t port) {
  std::string prefix = "listen tcp :" + std::to_string(port) + ": ";
  auto fail = [&](const char* call, int err, int fd) {
    if (fd >= 0) ::close(fd);
    return makeError(prefix + call + ": " + errnoText(err));
  };
  if (auto err = prepareExecutors(pool_)) return makeError(prefix + *err);
  bool v6 = supportsMappedV4();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno, -1);
  int on = 1, off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail("setsockopt", errno, fd);
  if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    return fail("setsockopt", errno, fd);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) return fail("bind", errno, fd);
  if (::listen(fd, acceptBacklog()) != 0) return fail("listen", errno, fd);

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  v6_ = v6;
  boundAddr_ = (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(port_);
  acceptor_ = std::make_unique<tcp::acceptor>(pool_.at(0), v6 ? tcp::v6() : tcp::v4(), fd);
  return std::nullopt;
}

asio::awaitable<std::optional<tcp::socket>> Server::acceptOne(asio::io_context& target,
                                                             bool batched,
                                                             boost::system::error_code& ec) {
  std::optional<tcp::socket> s(std::in_place, target);
  if (!batched) {
    *s = co_await acceptor_->async_accept(target, asio::redirect_error(asio::use_awaitable, ec));
    co_return s;
  }
  // The listening socket is non-blocking since the first wait. (Setting Asio's own
  // non-blocking mode instead would make the waits fail with "would block".)
  int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else if (s->assign(v6_ ? tcp::v6() : tcp::v4(), fd, ec)) {
    ::close(fd);  // not taken over by the socket
  }
  co_return s;
}

asio::awaitable<Error> Server::serve() {
  unsigned failures = 0;
  // Made before the first failure: a back-off usually happens when descriptors have run out.
  asio::steady_timer backoff(acceptor_->get_executor());
  // After a wait, callers already queued are taken without waiting again: each completed
  // wait resumes this loop only after every other ready handler of this thread, so one
  // accept per wait would let a burst of callers sit in the queue for seconds under load.
  unsigned batch = 0;
  for (;;) {
    boost::system::error_code ec;
    asio::io_context& target = pool_.next();
    bool batched = batch > 0 && batch < kAcceptBatch;
    std::optional<tcp::socket> s;
    try {
      s = co_await acceptOne(target, batched, ec);
    } catch (const boost::system::system_error& e) {
      // Whatever on this path runs out of descriptors is the same temporary failure.
      ec = e.code();
    }
    batch = batched ? batch + 1 : 1;
    if (!ec) {
      failures = 0;
      setNoDelayAndKeepAlive(*s, kCallerKeepAlive);
      // The connection's task runs on the context that owns its socket.
      asio::co_spawn(target, serveConnection(std::move(*s), router_), asio::detached);
      continue;
    }
    batch = 0;
    int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
    if (batched && (err == EAGAIN || err == EWOULDBLOCK)) continue;  // the queue is empty
    if (err == EINTR || err == ECONNABORTED) continue;
    std::string text = "accept tcp " + boundAddr_ + ": accept4: " + errorText(ec);
    if (!err || !isTemporary(err)) co_return makeError(text);
    auto delay = acceptBackoff(++failures);
    runtime::logLine("http: Accept error: " + text + "; retrying in " + durationText(delay));
    backoff.expires_after(delay);
    co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace http
