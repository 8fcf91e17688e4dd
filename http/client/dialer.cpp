#include "http/client/dialer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "http/client/resolver.h"
#include "http/conn/io_failure.h"
#include "http/conn/own_socket.h"
#include "http/endpoint_text.h"
#include "http/socket_options.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

bool dialCancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

Error dialGivenUp() { return makeError("dial tcp: given up"); }

namespace {

// The failure of a dial that had no address to try.
Error noAddresses() { return makeError("dial tcp: no addresses"); }

boost::system::error_code errnoCode(int err) { return {err, boost::system::system_category()}; }

// One real connection attempt bounded by `limit`: a non-blocking connect, a wait until the
// socket is writable, and the outcome read from SO_ERROR. (Asio's own connect adds a poll
// after the wait and has the descriptor made non-blocking by an ioctl of its own.)
runtime::Task<Result<runtime::TcpSocket>> attempt(runtime::Executor ex, tcp::endpoint ep,
                                                  Clock::duration limit) {
  // The address as text only for a failure: formatting it costs more than the rest of a
  // successful attempt's own work.
  auto prefix = [&] { return "dial tcp " + endpointText(ep) + ": "; };
  auto failure = [&](const char* call, const boost::system::error_code& ec) {
    return makeError(prefix() + call + ": " + errorText(ec));
  };
  // Made apart from the connect, so that a failure to make the socket (no descriptors left)
  // is told from a failure to reach the backend.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    ep.protocol().protocol());
  if (fd < 0) co_return failure("socket", errnoCode(errno));
  runtime::TcpSocket s(ex);
  boost::system::error_code ec, tec;
  s.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return failure("socket", ec);
  }
  markOwnNonBlocking(s);
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return std::move(s);
  if (errno != EINPROGRESS && errno != EAGAIN) co_return failure("connect", errnoCode(errno));
  runtime::SteadyTimer timer(ex, limit);
  auto outcome = co_await (
      s.async_wait(tcp::socket::wait_write, asio::redirect_error(runtime::kUseTask, ec)) ||
      timer.async_wait(asio::redirect_error(runtime::kUseTask, tec)));
  if (outcome.index() == 1) co_return makeError(prefix() + std::string(kIoTimeout));
  if (ec) co_return failure("connect", ec);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err) co_return failure("connect", errnoCode(err));
  co_return std::move(s);
}

// Tries `eps` one after another; each gets the time left divided by the addresses left,
// but at least the minimum share.
runtime::Task<Result<Dialed>> trySerially(std::vector<tcp::endpoint> eps,
                                          Clock::time_point deadline, const DialSettings& st,
                                          const Connector& connect) {
  Error last = noAddresses();
  for (size_t i = 0; i < eps.size(); ++i) {
    // The other family has won the race, or the dial was given up: no further attempt.
    if (dialCancelled(co_await asio::this_coro::cancellation_state)) co_return last;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      co_return makeError("dial tcp " + endpointText(eps[i]) + ": " + std::string(kIoTimeout));
    }
    auto share = left / static_cast<long>(eps.size() - i);
    share = std::min<Clock::duration>(left, std::max<Clock::duration>(share, st.minAttempt));
    auto r = co_await connect(eps[i], share);
    if (r) co_return Dialed{std::move(*r), eps[i]};
    last = r.error();
  }
  co_return last;
}

}  // namespace

runtime::Task<Result<Dialed>> dialAddresses(runtime::Executor ex,
                                            const std::vector<tcp::endpoint>& addrs,
                                            Clock::time_point deadline, const DialSettings& st,
                                            const Connector& connect) {
  std::vector<tcp::endpoint> primary, fallback;
  for (const auto& e : addrs) {
    if (primary.empty() || e.protocol() == primary.front().protocol())
      primary.push_back(e);
    else
      fallback.push_back(e);
  }
  if (fallback.empty()) co_return co_await trySerially(primary, deadline, st, connect);
  // The races' own tasks learn of a cancellation that comes while they run, not of one before.
  if (dialCancelled(co_await asio::this_coro::cancellation_state)) co_return dialGivenUp();
  // The families race: the other one joins after a short delay, or at once when the first
  // has failed. Neither family's failure stops the other; the first success abandons the
  // attempt still under way. When both fail, the failure that came last is the dial's.
  runtime::SteadyTimer joinTimer(ex, st.fallbackDelay);
  std::optional<Result<Dialed>> won;
  Error lastFailure = noAddresses();  // the failure that came last
  auto finish = [&](Result<Dialed> r) {
    if (!r)
      lastFailure = r.error();
    else if (!won)
      won.emplace(std::move(r));
  };
  auto primaryRace = [&]() -> runtime::Task<void> {
    auto r = co_await trySerially(primary, deadline, st, connect);
    if (!r) joinTimer.cancel();
    finish(std::move(r));
  };
  auto fallbackRace = [&]() -> runtime::Task<void> {
    boost::system::error_code tec;
    co_await joinTimer.async_wait(asio::redirect_error(runtime::kUseTask, tec));
    if (won) co_return;
    finish(co_await trySerially(fallback, deadline, st, connect));
  };
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, primaryRace(), asio::deferred),
      asio::co_spawn(ex, fallbackRace(), asio::deferred))
      .async_wait(
          [&](std::exception_ptr) {
            return won ? asio::cancellation_type::terminal : asio::cancellation_type::none;
          },
          asio::deferred);
  if (won) co_return std::move(*won);
  co_return lastFailure;
}

runtime::Task<Result<Dialed>> dialTcp(runtime::Executor ex, const std::string& host,
                                      const std::string& port, const DialSettings& st) {
  // The time limit covers the lookup too.
  auto deadline = Clock::now() + st.timeout;
  uint16_t portNumber = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (perr != std::errc() || end != port.data() + port.size() || port.empty())
    co_return makeError("dial tcp: unknown port " + port);
  auto addrs = co_await Resolver::shared().resolve(ex, host, portNumber, deadline);
  if (!addrs) co_return makeError("dial tcp: " + addrs.error().text);
  auto r = co_await dialAddresses(
      ex, *addrs, deadline, st,
      [ex](tcp::endpoint ep, Clock::duration limit) { return attempt(ex, ep, limit); });
  if (!r) co_return r.error();
  setNoDelayAndKeepAlive(r->socket, {st.keepAliveIdle, st.keepAliveInterval, st.keepAliveProbes});
  co_return std::move(*r);
}

}  // namespace http
