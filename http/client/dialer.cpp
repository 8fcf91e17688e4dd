#include "http/client/dialer.h"

#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <optional>
#include <vector>

#include "http/client/resolver.h"
#include "http/conn/io_failure.h"
#include "http/endpoint_text.h"
#include "http/socket_options.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The failure of a dial that had no address to try.
Error noAddresses() { return makeError("dial tcp: no addresses"); }

// One real connection attempt bounded by `limit`.
runtime::Task<Result<runtime::TcpSocket>> attempt(runtime::Executor ex, tcp::endpoint ep,
                                                  Clock::duration limit) {
  // The address as text only for a failure: formatting it costs more than the rest of a
  // successful attempt's own work.
  auto prefix = [&] { return "dial tcp " + endpointText(ep) + ": "; };
  auto failure = [&](const char* call, const boost::system::error_code& ec) {
    return makeError(prefix() + call + ": " + errorText(ec));
  };
  runtime::TcpSocket s(ex);
  boost::system::error_code ec, tec;
  // Opened apart from the connect, so that a failure to make the socket (no descriptors
  // left) is told from a failure to reach the backend.
  s.open(ep.protocol(), ec);
  if (ec) co_return failure("socket", ec);
  runtime::SteadyTimer timer(ex, limit);
  auto outcome = co_await (s.async_connect(ep, asio::redirect_error(runtime::kUseTask, ec)) ||
                           timer.async_wait(asio::redirect_error(runtime::kUseTask, tec)));
  if (outcome.index() == 0 && !ec) co_return std::move(s);
  if (outcome.index() == 1) co_return makeError(prefix() + std::string(kIoTimeout));
  co_return failure("connect", ec);
}

// Tries `eps` one after another; each gets the time left divided by the addresses left,
// but at least the minimum share.
runtime::Task<Result<runtime::TcpSocket>> trySerially(std::vector<tcp::endpoint> eps,
                                                      Clock::time_point deadline,
                                                      const DialSettings& st,
                                                      const Connector& connect) {
  Error last = noAddresses();
  for (size_t i = 0; i < eps.size(); ++i) {
    // The other family has won the race: no further attempt.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return last;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      co_return makeError("dial tcp " + endpointText(eps[i]) + ": " + std::string(kIoTimeout));
    }
    auto share = left / static_cast<long>(eps.size() - i);
    share = std::min<Clock::duration>(left, std::max<Clock::duration>(share, st.minAttempt));
    auto r = co_await connect(eps[i], share);
    if (r) co_return std::move(*r);
    last = r.error();
  }
  co_return last;
}

}  // namespace

runtime::Task<Result<runtime::TcpSocket>> dialAddresses(runtime::Executor ex,
                                                        const std::vector<tcp::endpoint>& addrs,
                                                        Clock::time_point deadline,
                                                        const DialSettings& st,
                                                        const Connector& connect) {
  std::vector<tcp::endpoint> primary, fallback;
  for (const auto& e : addrs) {
    if (primary.empty() || e.protocol() == primary.front().protocol())
      primary.push_back(e);
    else
      fallback.push_back(e);
  }
  if (fallback.empty()) co_return co_await trySerially(primary, deadline, st, connect);
  // The families race: the other one joins after a short delay, or at once when the first
  // has failed. Neither family's failure stops the other; the first success abandons the
  // attempt still under way. When both fail, the failure that came last is the dial's.
  runtime::SteadyTimer joinTimer(ex, st.fallbackDelay);
  std::optional<Result<runtime::TcpSocket>> won;
  Error lastFailure = noAddresses();  // the failure that came last
  auto finish = [&](Result<runtime::TcpSocket> r) {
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

runtime::Task<Result<runtime::TcpSocket>> dialTcp(runtime::Executor ex, const std::string& host,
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
  setNoDelayAndKeepAlive(*r, {st.keepAliveIdle, st.keepAliveInterval, st.keepAliveProbes});
  co_return std::move(*r);
}

}  // namespace http
