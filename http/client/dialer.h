// Opening a TCP connection to a host and port: name resolution (the shared resolver), then
// the addresses tried in turn, all within one time limit.
#pragma once

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/error.h"
#include "runtime/task.h"

namespace boost::asio::ssl {
class context;
}

namespace http {

struct DialSettings {
  std::chrono::milliseconds timeout{30000};      // whole dial, resolution included
  std::chrono::milliseconds minAttempt{2000};    // an address's smallest share of the time
  std::chrono::milliseconds fallbackDelay{300};  // the other address family starts after this
  std::chrono::seconds keepAliveIdle{30};
  std::chrono::seconds keepAliveInterval{15};
  int keepAliveProbes = 9;
  // HTTPS backends and proxies: the handshake's own limit, after the connection is open, and
  // the context whose trust store verifies them (nullptr: the process's, clientTlsContext).
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  boost::asio::ssl::context* tlsContext = nullptr;
};

// A connection just opened, with the address it was opened to: the remote end as the dial
// knows it, which no system call then asks the kernel for again.
struct Dialed {
  runtime::TcpSocket socket;
  boost::asio::ip::tcp::endpoint remote;
};

// One connection attempt to one address within a time limit; replaceable so that tests can
// drive the dial schedule with attempts they control.
using Connector = std::function<runtime::Task<Result<runtime::TcpSocket>>(
    boost::asio::ip::tcp::endpoint, std::chrono::steady_clock::duration)>;

// Tries the addresses of one host in the order and with the time shares of the dial rules:
// the family of the first address one after another, the other family in parallel from
// `fallbackDelay` after the first attempt began (or at once when the first family failed).
runtime::Task<Result<Dialed>> dialAddresses(
    runtime::Executor ex, const std::vector<boost::asio::ip::tcp::endpoint>& addrs,
    std::chrono::steady_clock::time_point deadline, const DialSettings& settings,
    const Connector& connect);

// A dial is given up by its task's cancellation (terminal): the operation under way fails, and
// no further step starts (with `throw_if_cancelled(false)` on that task, so that it fails
// rather than throws). Whether the task running here has been cancelled:
bool dialCancelled(const boost::asio::cancellation_state& cs);
// The failure of a dial given up, which no one reads: its request was served meanwhile.
Error dialGivenUp();

// The failure text reads "dial tcp ADDR: connect: connection refused",
// "dial tcp: lookup HOST: no such host" or "dial tcp ADDR: i/o timeout". The socket comes
// with no small-packet delay and with the keep-alive probes of `settings`.
runtime::Task<Result<Dialed>> dialTcp(runtime::Executor ex, const std::string& host,
                                      const std::string& port, const DialSettings& settings);

}  // namespace http
