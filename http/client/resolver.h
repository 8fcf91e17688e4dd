// Host names to addresses for new backend connections, as the system's name service would
// answer: the hosts file and DNS consulted directly on the event loop where nsswitch.conf,
// resolv.conf and the environment allow it, else the system's getaddrinfo on blocking
// workers. The files are looked at again at most every 5 s. A file that exists but cannot be
// read (descriptors ran out, say) leaves its last good reading in force; before there is
// one, lookups fail with the reason ("lookup HOST: too many open files"), never as if the
// file were empty. A lookup is bounded by the caller's deadline, and a lookup of a name
// already under way is shared by every caller that wants it, so a slow name delays no other
// name and costs one lookup, not one a dial.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/error.h"
#include "runtime/task.h"

namespace http {

using Addresses = std::vector<boost::asio::ip::address>;

// How often the name-service files are read again, so that an edit takes effect without a
// restart.
inline constexpr std::chrono::seconds kNameFilesReloadInterval{5};

struct ResolverSettings {
  std::string nsswitchPath = "/etc/nsswitch.conf";
  std::string resolvConfPath = "/etc/resolv.conf";
  std::string hostsPath = "/etc/hosts";
  std::chrono::steady_clock::duration reloadInterval = kNameFilesReloadInterval;
  // Like getenv; reads LOCALDOMAIN, RES_OPTIONS and HOSTALIASES.
  std::function<const char*(const char*)> getenv;
  // The port of every name server (tests run one on a port of their own).
  uint16_t dnsPort = 53;
  // Replaces getaddrinfo (tests); runs on a blocking worker. The failure is the reason
  // alone, such as "no such host".
  std::function<Result<Addresses>(const std::string& host)> systemLookup;
};

class Resolver {
 public:
  explicit Resolver(ResolverSettings settings = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The process's resolver, with the real files and environment.
  static Resolver& shared();

  // The addresses of `host` with `port`. The failure reads "lookup HOST: REASON", or
  // "lookup HOST on SERVER:PORT: REASON" when DNS was asked directly; REASON is "no such
  // host" for a name nobody knows, and "i/o timeout" when `deadline` passes first.
  runtime::Task<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
      runtime::Executor ex, std::string host, uint16_t port,
      std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
