// One lookup of a host name in DNS, run on the event loop: no thread of its own and no
// blocking call; the DNS traffic goes through sockets watched by the loop. (The hosts file is
// the resolver's: it keeps the file's last good reading when the file cannot be read.)
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/conn/io_failure.h"
#include "http/error.h"
#include "runtime/task.h"

namespace http {

// The reason for a name that neither the hosts file nor DNS knows, on every resolution path.
inline constexpr std::string_view kNoSuchHost = "no such host";
// The reason when the answer did not come in time.
inline constexpr std::string_view kLookupTimeout = kIoTimeout;

struct DnsServer {
  boost::asio::ip::address address;
  uint16_t port = 53;
};

// The resolver's own view of a lookup: where to look, in what order, how long to wait.
struct DnsSetup {
  std::vector<DnsServer> servers;  // never empty
  std::vector<std::string> search;
  int ndots = 1;
  int timeoutSeconds = 5;
  int attempts = 2;
  bool rotate = false;
};

class DnsLookup;

// Addresses, or the reason of the failure, without the host name: "no such host" for a name
// that does not exist or has no address (NXDOMAIN, or NOERROR without an answer), "server
// misbehaving" for a server that declines (SERVFAIL, REFUSED, NOTIMP) or answers what cannot
// be read, "i/o timeout" when no answer came in time, "connection refused" when nothing
// listens on the server's port. A truncated answer is asked for again over TCP first.
using DnsDone = std::function<void(Result<std::vector<boost::asio::ip::address>>)>;

// Starts looking `host` up on `ex`; `done` runs once on `ex` when the lookup ends, unless
// it is cancelled first. The lookup keeps itself alive until then.
std::shared_ptr<DnsLookup> startDnsLookup(runtime::Executor ex, const std::string& host,
                                          const DnsSetup& setup, DnsDone done);

// Ends the lookup and its DNS traffic without calling `done`; safe from any thread, and
// after the lookup has ended.
void cancelDnsLookup(const std::shared_ptr<DnsLookup>& lookup);

}  // namespace http
