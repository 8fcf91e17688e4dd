#include "http/client/resolver.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "http/client/dns_lookup.h"
#include "http/config/hosts_file.h"
#include "http/config/resolver_config.h"
#include "http/conn/io_failure.h"
#include "http/endpoint_text.h"
#include "http/message/ascii.h"
#include "http/net/address_order.h"
#include "runtime/blocking_pool.h"
#include "runtime/read_file.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Answers are kept as long, so that a burst of new connections to one backend costs one
// lookup rather than one each.
constexpr auto kAnswerLifetime = std::chrono::seconds(5);
// getaddrinfo blocks its thread for as long as the system's resolver retries. Lookups of
// one name share a worker, so this bounds the distinct names in flight at once.
constexpr size_t kMaxLookupWorkers = 64;
constexpr auto kLookupWorkerIdleLife = std::chrono::seconds(30);
// The C library uses the first three name servers of resolv.conf, the local one if none.
constexpr size_t kMaxNameservers = 3;
const asio::ip::address kDefaultNameserver = asio::ip::make_address_v4("127.0.0.1");
constexpr std::string_view kLocalhost = "localhost";
// Any port: connecting a datagram socket only picks the route.
constexpr uint16_t kSourceProbePort = 80;

runtime::BlockingPool& lookupWorkers() {
  static auto* pool = new runtime::BlockingPool(kMaxLookupWorkers, kLookupWorkerIdleLife);
  return *pool;
}

std::string lookupText(const std::string& host, const std::string& server,
                       std::string_view reason) {
  std::string t = "lookup " + host;
  if (!server.empty()) t += " on " + server;
  t += ": ";
  t += reason;
  return t;
}

Result<Addresses> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_NODATA) return makeError(std::string(kNoSuchHost));
  if (rc == EAI_SYSTEM) return makeError(errnoText(errno));
  if (rc != 0) return makeError(gai_strerror(rc));
  Addresses out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    out.push_back(ep.address());
  }
  ::freeaddrinfo(res);
  if (out.empty()) return makeError(std::string(kNoSuchHost));
  return out;
}

using runtime::FileRead;
using runtime::readFile;

// A file's last good reading (its text, or that it does not exist), kept through readings
// that fail; `err` is the failure of the latest reading, 0 when it was good.
struct KeptFile {
  bool good = false;
  std::optional<std::string> text;
  int err = 0;

  void update(FileRead r) {
    err = r.err;
    if (r.err) return;
    good = true;
    text = std::move(r.text);
  }
  // The errno to fail with while there has been no good reading, else 0.
  int missingReading() const { return good ? 0 : err; }
};

struct KeptFiles {
  KeptFile nsswitch, resolvConf, hosts;
};

std::string hostDomain() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  const char* dot = std::strchr(name, '.');
  return dot ? std::string(dot + 1) : std::string();
}

// Who resolves, read from the files at one moment.
struct Snapshot {
  // The errno of a file that the direct path needs and that has not been read yet: every
  // lookup fails with it until the file can be read.
  int unreadable = 0;
  bool direct = false;
  std::vector<HostsSource> sources;
  std::shared_ptr<const HostsTable> hosts;  // set when `sources` has the hosts file
  DnsSetup dns;
  std::string server;  // the first name server, as failure texts name it
};

// Reads the files again into `kept` and makes the snapshot of their last good readings.
Snapshot readSnapshot(const ResolverSettings& s, KeptFiles& kept) {
  auto set = [&](const char* name) { return s.getenv(name) != nullptr; };
  bool env = set("LOCALDOMAIN") || set("RES_OPTIONS") || set("HOSTALIASES");
  kept.nsswitch.update(readFile(s.nsswitchPath));
  kept.resolvConf.update(readFile(s.resolvConfPath));
  kept.hosts.update(readFile(s.hostsPath));
  Snapshot snap;
  if (!env) {
    // Without them nothing tells whether the direct path may answer, or how.
    snap.unreadable = kept.nsswitch.missingReading();
    if (!snap.unreadable) snap.unreadable = kept.resolvConf.missingReading();
  }
  ResolverConfig c =
      parseResolverConfig(kept.nsswitch.text, kept.resolvConf.text, env, hostDomain());
  snap.direct = c.direct;
  snap.sources = c.sources;
  if (c.direct &&
      std::find(c.sources.begin(), c.sources.end(), HostsSource::files) != c.sources.end()) {
    if (!snap.unreadable) snap.unreadable = kept.hosts.missingReading();
    snap.hosts =
        std::make_shared<const HostsTable>(HostsTable::parse(kept.hosts.text.value_or("")));
  }
  for (const auto& text : c.nameservers) {
    if (snap.dns.servers.size() == kMaxNameservers) break;
    boost::system::error_code ec;
    auto a = asio::ip::make_address(text, ec);
    if (ec) continue;
    // A link-local server with its interface is more than the direct path can address.
    if (a.is_v6() && a.to_v6().scope_id() != 0) snap.direct = false;
    snap.dns.servers.push_back({a, s.dnsPort});
  }
  if (snap.dns.servers.empty()) snap.dns.servers.push_back({kDefaultNameserver, s.dnsPort});
  // With "rotate" the first query may go to another server; the first one still names
  // the set that was asked.
  snap.server = endpointText(tcp::endpoint(snap.dns.servers.front().address, s.dnsPort));
  snap.dns.search = c.search;
  snap.dns.ndots = c.ndots;
  snap.dns.timeoutSeconds = c.timeoutSeconds;
  snap.dns.attempts = c.attempts;
  snap.dns.rotate = c.rotate;
  return snap;
}

// Where the hosts file stands among the sources of the direct path.
bool hasDns(const Snapshot& s) {
  return std::find(s.sources.begin(), s.sources.end(), HostsSource::dns) != s.sources.end();
}

bool hostsBeforeDns(const Snapshot& s) {
  return s.hosts && !s.sources.empty() && s.sources.front() == HostsSource::files;
}

bool hostsAfterDns(const Snapshot& s) {
  auto dns = std::find(s.sources.begin(), s.sources.end(), HostsSource::dns);
  return s.hosts && std::find(dns, s.sources.end(), HostsSource::files) != s.sources.end();
}

asio::ip::address toAsio(const Address& a, bool v4) {
  if (!v4) return asio::ip::address_v6(a);
  asio::ip::address_v4::bytes_type b;
  std::copy(a.begin() + kIpv4Offset, a.end(), b.begin());
  return asio::ip::address_v4(b);
}

// Where a connection to `dest` would leave from, found as the system's resolver finds it: a
// datagram socket connected to it (which sends nothing). Nullopt when there is no route;
// false in `known` when no socket could be made to tell.
std::optional<Address> sourceFor(const Address& dest, bool v4, bool& known) {
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    if (errno != EAFNOSUPPORT) known = false;
    return std::nullopt;
  }
  tcp::endpoint ep(toAsio(dest, v4), kSourceProbePort);
  std::optional<Address> source;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    tcp::endpoint local;
    std::memcpy(local.data(), &ss, std::min<size_t>(len, local.capacity()));
    auto a = local.address();
    source = a.is_v4() ? mapIpv4(a.to_v4().to_bytes()) : a.to_v6().to_bytes();
  }
  ::close(fd);
  return source;
}

// The loopback addresses, for "localhost" when the hosts file does not name it (RFC 6761),
// as the resolver library answers it.
const std::vector<HostsAddress>& localhostAddresses() {
  static const std::vector<HostsAddress> addrs{{*parseIpv6("::1"), false},
                                               {mapIpv4(*parseIpv4("127.0.0.1")), true}};
  return addrs;
}

// The hosts file's addresses of `host` in the order that the system's lookup gives them.
// Without descriptors to find the sources, they stay in the file's order.
std::optional<Addresses> hostsAnswer(const HostsTable& hosts, const std::string& host) {
  const auto& named = hosts.find(host);
  const auto& found =
      named.empty() && equalsIgnoreCase(host, kLocalhost) ? localhostAddresses() : named;
  if (found.empty()) return std::nullopt;
  std::vector<size_t> order(found.size(), 0);
  if (found.size() > 1) {
    std::vector<Destination> dests;
    bool known = true;
    for (const HostsAddress& a : found)
      dests.push_back({a.address, a.v4, sourceFor(a.address, a.v4, known)});
    if (known) {
      order = orderDestinations(dests);
    } else {
      std::iota(order.begin(), order.end(), 0);
    }
  }
  Addresses out;
  for (size_t i : order) out.push_back(toAsio(found[i].address, found[i].v4));
  return out;
}

// One caller waiting for a lookup's answer, woken on its own executor.
struct Waiter {
  Waiter(runtime::Executor e, Clock::time_point deadline) : ex(e), wake(e, deadline) {}
  runtime::Executor ex;
  runtime::SteadyTimer wake;
  std::mutex m;
  bool done = false;  // the caller has stopped waiting
  std::optional<Result<Addresses>> result;
};

// A lookup under way, shared by every caller that wants the same name meanwhile.
struct Lookup {
  std::string key;     // the name in lower case, as the lookups under way are found
  std::string host;    // as the first caller wrote it
  std::string server;  // set when DNS is asked directly
  std::vector<std::shared_ptr<Waiter>> waiters;
  // Direct lookups end when nobody waits any more; a getaddrinfo call cannot be stopped
  // and stays joinable until it returns.
  bool direct = false;
  std::weak_ptr<DnsLookup> dns;
};

struct Kept {
  Addresses addrs;
  Clock::time_point until;
  bool refreshing = false;  // one caller is looking the name up again
};

}  // namespace

struct Resolver::State : std::enable_shared_from_this<Resolver::State> {
  explicit State(ResolverSettings s) : settings(std::move(s)) {
    if (!settings.getenv) settings.getenv = [](const char* n) { return std::getenv(n); };
    if (!settings.systemLookup) settings.systemLookup = systemLookup;
  }

  ResolverSettings settings;
  std::mutex m;
  std::optional<Snapshot> snapshot;
  Clock::time_point readAt;
  bool reading = false;
  // Callers that find no snapshot yet all read; they take turns with the kept readings.
  std::mutex readMu;
  KeptFiles kept;  // under readMu
  // Both by the name in lower case.
  std::unordered_map<std::string, std::shared_ptr<Lookup>> inflight;
  std::unordered_map<std::string, Kept> answers;

  // The files are small and local, read on the caller's thread. A snapshot that lacks a
  // file is read again by the next lookup, not after the reload interval.
  Snapshot current() {
    {
      std::lock_guard lock(m);
      if (snapshot &&
          (reading || (!snapshot->unreadable && Clock::now() - readAt < settings.reloadInterval)))
        return *snapshot;
      reading = true;
    }
    Snapshot fresh;
    {
      std::lock_guard readLock(readMu);
      fresh = readSnapshot(settings, kept);
    }
    std::lock_guard lock(m);
    snapshot = fresh;
    readAt = Clock::now();
    reading = false;
    return fresh;
  }

  // A name answered without a lookup (or not at all): a kept answer goes, so that no caller
  // goes on with it while waiting for a refresh that does not come.
  void forget(const std::string& key) {
    std::lock_guard lock(m);
    answers.erase(key);
  }

  // The kept answer to use now, or nullopt when this caller must look the name up. When
  // the answer is due again, one caller looks it up while the others go on with it.
  std::optional<Addresses> recentAnswer(const std::string& key) {
    std::lock_guard lock(m);
    auto it = answers.find(key);
    if (it == answers.end()) return std::nullopt;
    Kept& k = it->second;
    if (Clock::now() >= k.until && !k.refreshing) {
      k.refreshing = true;
      return std::nullopt;
    }
    return k.addrs;
  }

  // Adds `w` to the lookup of `host` (whose key is `key`) under way, or starts one; returns
  // the lookup's server.
  std::string join(runtime::Executor ex, const std::string& key, const std::string& host,
                   const Snapshot& snap, const std::shared_ptr<Waiter>& w) {
    std::unique_lock lock(m);
    auto& slot = inflight[key];
    if (slot) {
      slot->waiters.push_back(w);
      return slot->server;
    }
    auto l = std::make_shared<Lookup>();
    l->key = key;
    l->host = host;
    l->direct = snap.direct;
    if (snap.direct) l->server = snap.server;
    l->waiters.push_back(w);
    slot = l;
    auto self = shared_from_this();
    if (snap.direct) {
      // A hosts file consulted after DNS answers a name that DNS did not.
      auto hostsAfter = hostsAfterDns(snap) ? snap.hosts : nullptr;
      l->dns = startDnsLookup(ex, host, snap.dns, [self, l, hostsAfter](Result<Addresses> r) {
        if (!r && hostsAfter) {
          if (auto found = hostsAnswer(*hostsAfter, l->host)) r = std::move(*found);
        }
        self->complete(l, std::move(r));
      });
    } else {
      lock.unlock();
      lookupWorkers().run([self, l] { self->complete(l, self->settings.systemLookup(l->host)); });
    }
    return snap.direct ? snap.server : std::string();
  }

  void complete(const std::shared_ptr<Lookup>& l, Result<Addresses> r) {
    std::lock_guard lock(m);
    if (auto it = inflight.find(l->key); it != inflight.end() && it->second == l)
      inflight.erase(it);
    if (r)
      answers[l->key] = Kept{*r, Clock::now() + kAnswerLifetime, false};
    else
      answers.erase(l->key);  // the name no longer resolves: nobody goes on with the old
    // Posted under the lock: a waiter that is still listed has not left, so its executor
    // is still there.
    for (auto& w : l->waiters) {
      asio::post(w->ex, [w, r] {
        std::lock_guard wl(w->m);
        if (w->done) return;
        w->result = r;
        w->wake.cancel();
      });
    }
    l->waiters.clear();
  }

  // `w` stops waiting (answered, out of time, or its task went away).
  void leave(const std::string& key, const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(m);
    auto it = inflight.find(key);
    if (it == inflight.end()) return;
    auto& ws = it->second->waiters;
    std::erase(ws, w);
    if (!ws.empty() || !it->second->direct) return;
    cancelDnsLookup(it->second->dns.lock());
    inflight.erase(it);
    // A kept answer waits for the next caller to refresh it.
    if (auto k = answers.find(key); k != answers.end()) k->second.refreshing = false;
  }
};

Resolver::Resolver(ResolverSettings settings)
    : state_(std::make_shared<State>(std::move(settings))) {}

Resolver::~Resolver() = default;

Resolver& Resolver::shared() {
  static Resolver r;
  return r;
}

runtime::Task<Result<std::vector<tcp::endpoint>>> Resolver::resolve(runtime::Executor ex,
                                                                    std::string host, uint16_t port,
                                                                    Clock::time_point deadline) {
  auto withPort = [port](const Addresses& addrs) {
    std::vector<tcp::endpoint> eps;
    for (const auto& a : addrs) eps.emplace_back(a, port);
    return eps;
  };
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return withPort({literal});
  // Names are the same in any letter case; the texts keep the caller's spelling.
  const std::string key = toLower(host);
  if (auto kept = state_->recentAnswer(key)) co_return withPort(*kept);

  Snapshot snap = state_->current();
  if (snap.unreadable) {
    state_->forget(key);
    co_return makeError(lookupText(host, std::string(), errnoText(snap.unreadable)));
  }
  if (snap.direct) {
    if (hostsBeforeDns(snap)) {
      if (auto found = hostsAnswer(*snap.hosts, host)) {
        state_->forget(key);
        co_return withPort(*found);
      }
    }
    if (!hasDns(snap)) {
      // No name server was asked, so the failure names none.
      state_->forget(key);
      co_return makeError(lookupText(host, std::string(), kNoSuchHost));
    }
  }

  auto w = std::make_shared<Waiter>(ex, deadline);
  std::string server = state_->join(ex, key, host, snap, w);
  struct Leave {
    State& st;
    const std::string& key;
    std::shared_ptr<Waiter>& w;
    ~Leave() { st.leave(key, w); }
  } leave{*state_, key, w};
  co_await w->wake.async_wait(asio::redirect_error(runtime::kUseTask, ec));
  std::optional<Result<Addresses>> r;
  {
    std::lock_guard lock(w->m);
    w->done = true;
    r = std::move(w->result);
  }
  if (!r) co_return makeError(lookupText(host, server, kLookupTimeout));
  if (!*r) co_return makeError(lookupText(host, server, r->error().text));
  co_return withPort(**r);
}

}  // namespace http
