#include "http/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

#include "http/conn/io_failure.h"
#include "http/server/accept_backoff.h"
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
// the accept loop could only give that connection up. Fails with "CALL: reason".
//
// Asio makes them with the first I/O object of a context and has no error_code form of that:
// its failure comes only as an exception, taken here and nowhere else. Afterwards no I/O
// object of these contexts makes a descriptor of its own, so the accept path reports by code.
Result<void> prepareExecutors(runtime::ExecutorPool& pool) {
  try {
    for (unsigned i = 0; i < pool.size(); ++i) runtime::TcpSocket unopened(pool.at(i));
  } catch (const boost::system::system_error& e) {
    return makeError("socket: " + errnoText(e.code().value()));
  }
  return {};
}

bool isTemporary(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || err == EAGAIN || err == EWOULDBLOCK ||
         err == ETIMEDOUT;
}

// The failure of the system call `call`, from errno: "CALL: reason".
Error callFailed(std::string_view call) {
  return makeError(std::string(call) + ": " + errnoText(errno));
}

// A listening socket on every local address at `port`, or the failure "CALL: reason". `share`
// lets the process's other listening sockets join it on the same port: set only after the
// bind, which therefore still fails when any other socket holds the port, one that lets others
// share it included, so a second process cannot join silently and take part of the callers.
// `join` binds as such a further socket.
Result<int> openListener(bool v6, uint16_t port, bool share, bool join) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return callFailed("socket");
  auto fail = [fd](std::string_view call) {
    Error e = callFailed(call);  // before close() may change errno
    ::close(fd);
    return e;
  };
  int on = 1, off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    return fail("setsockopt");
  if (join && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return fail("setsockopt");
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
  if (rc != 0) return fail("bind");
  if (share && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return fail("setsockopt");
  if (::listen(fd, acceptBacklog()) != 0) return fail("listen");
  return fd;
}

uint16_t boundPort(int fd, bool v6) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

Result<void> Server::listen(uint16_t port, unsigned listeners) {
  auto failed = [port](const Error& e) {
    return makeError("listen tcp :" + std::to_string(port) + ": " + e.text);
  };
  if (auto prepared = prepareExecutors(pool_); !prepared) return failed(prepared.error());
  bool v6 = supportsMappedV4();
  if (listeners == 0 || listeners > pool_.size()) listeners = pool_.size();
  bool several = listeners > 1;
  std::vector<int> fds;
  for (unsigned i = 0; i < listeners; ++i) {
    bool first = i == 0;
    Result<int> fd = openListener(v6, first ? port : port_, first && several, !first);
    if (!fd) {
      for (int open : fds) ::close(open);
      return failed(fd.error());
    }
    if (first) port_ = boundPort(*fd, v6);
    fds.push_back(*fd);
  }
  v6_ = v6;
  boundAddr_ = (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(port_);
  for (unsigned i = 0; i < fds.size(); ++i)
    acceptors_.push_back(
        std::make_unique<runtime::TcpAcceptor>(pool_.at(i), v6 ? tcp::v6() : tcp::v4(), fds[i]));
  return {};
}

runtime::Task<boost::system::result<runtime::TcpSocket>> Server::acceptOne(
    runtime::TcpAcceptor& acceptor, asio::io_context& target, bool batched) {
  boost::system::error_code ec;
  if (!batched) {
    runtime::TcpSocket s =
        co_await acceptor.async_accept(target, asio::redirect_error(runtime::kUseTask, ec));
    if (ec) co_return ec;
    co_return s;
  }
  // The listening socket is non-blocking since the first wait. (Setting Asio's own
  // non-blocking mode instead would make the waits fail with "would block".)
  int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) co_return boost::system::error_code(errno, boost::system::system_category());
  runtime::TcpSocket s(target);
  if (s.assign(v6_ ? tcp::v6() : tcp::v4(), fd, ec)) {
    ::close(fd);  // not taken over by the socket
    co_return ec;
  }
  co_return s;
}

std::chrono::steady_clock::time_point Server::nextBackoff(const std::string& text) {
  std::lock_guard lock(backoffMu_);
  auto now = std::chrono::steady_clock::now();
  if (now < backoffUntil_) return backoffUntil_;
  unsigned failures = failures_.load(std::memory_order_relaxed) + 1;
  failures_.store(failures, std::memory_order_relaxed);
  auto delay = acceptBackoff(failures);
  backoffUntil_ = now + delay;
  // Logged under the lock: the lines of loops on several threads come in the order of their
  // delays, as they would from one loop.
  runtime::logLine("http: Accept error: " + text + "; retrying in " + durationText(delay));
  return backoffUntil_;
}

void Server::acceptSucceeded() {
  // Read without the lock: nearly every accept finds no failure to forget.
  if (failures_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(backoffMu_);
  // A loop that was already past its accept when another one failed does not end the
  // other's delay: one loop would not have accepted before its delay was over.
  if (std::chrono::steady_clock::now() < backoffUntil_) return;
  failures_.store(0, std::memory_order_relaxed);
}

runtime::Task<Result<void>> Server::serve() {
  // The loops end only with a failure; the first one ends serving, on the caller's executor.
  // What they share holds no I/O object: the last loop's frame may go with its context after
  // the caller's context is gone. The wake-up timer lives in this frame, and `woken` points
  // to it only while the frame does; both are touched on the caller's executor alone.
  struct Ended {
    bool ended = false;
    Result<void> outcome;
    runtime::SteadyTimer* woken = nullptr;
  };
  auto ex = co_await asio::this_coro::executor;
  runtime::SteadyTimer timer(ex, runtime::SteadyTimer::time_point::max());
  auto ended = std::make_shared<Ended>();
  ended->woken = &timer;
  struct Unlink {
    Ended& e;
    ~Unlink() { e.woken = nullptr; }
  } unlink{*ended};
  for (unsigned i = 0; i < acceptors_.size(); ++i)
    asio::co_spawn(pool_.at(i), acceptLoop(i),
                   [ended, ex](std::exception_ptr fault, Result<void> outcome) {
                     if (fault) outcome = makeError(std::string(kServingFault));
                     asio::post(ex, [ended, outcome = std::move(outcome)]() mutable {
                       if (!ended->woken || ended->ended) return;
                       ended->ended = true;
                       ended->outcome = std::move(outcome);
                       ended->woken->cancel();
                     });
                   });
  boost::system::error_code ec;
  while (!ended->ended) co_await timer.async_wait(asio::redirect_error(runtime::kUseTask, ec));
  co_return std::move(ended->outcome);
}

runtime::Task<Result<void>> Server::acceptLoop(unsigned i) {
  runtime::TcpAcceptor& acceptor = *acceptors_[i];
  asio::io_context& here = pool_.at(i);
  // The executors this listener serves: i, i + step, ...; the next caller goes to `next`.
  const unsigned step = static_cast<unsigned>(acceptors_.size());
  unsigned next = i;
  // Made before the first failure: a back-off usually happens when descriptors have run out.
  runtime::SteadyTimer backoff(here);
  // After a wait, callers already queued are taken without waiting again: each completed
  // wait resumes this loop only after every other ready handler of this thread, so one
  // accept per wait would let a burst of callers sit in the queue for seconds under load.
  unsigned batch = 0;
  for (;;) {
    bool batched = batch > 0 && batch < kAcceptBatch;
    asio::io_context& target = pool_.at(next);
    auto s = co_await acceptOne(acceptor, target, batched);
    batch = batched ? batch + 1 : 1;
    if (s) {
      acceptSucceeded();
      setNoDelayAndKeepAlive(*s, kCallerKeepAlive);
      // The connection is served on its socket's own context.
      asio::co_spawn(target, serveConnection(std::move(*s), router_), asio::detached);
      next += step;
      if (next >= pool_.size()) next = i;
      continue;
    }
    batch = 0;
    boost::system::error_code ec = s.error();
    int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
    if (batched && (err == EAGAIN || err == EWOULDBLOCK)) continue;  // the queue is empty
    if (err == EINTR || err == ECONNABORTED) continue;
    std::string text = "accept tcp " + boundAddr_ + ": accept4: " + errorText(ec);
    if (!err || !isTemporary(err)) co_return makeError(text);
    backoff.expires_at(nextBackoff(text));
    co_await backoff.async_wait(asio::redirect_error(runtime::kUseTask, ec));
  }
}

}  // namespace http
