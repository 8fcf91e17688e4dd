#include "http/client/resolver.h"

#include <netdb.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "http/client/dns_lookup.h"
#include "http/endpoint_text.h"
#include "http/message/resolver_config.h"
#include "http/conn/io_failure.h"
#include "runtime/blocking_pool.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The name-service files are read again at most this often, so an edit takes effect
// within that time without a restart.
constexpr auto kReloadInterval = std::chrono::seconds(5);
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

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hostDomain() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  const char* dot = std::strchr(name, '.');
  return dot ? std::string(dot + 1) : std::string();
}

// Who resolves, read from the files at one moment.
struct Snapshot {
  bool direct = false;
  DnsSetup dns;
  std::string server;  // the first name server, as failure texts name it
};

Snapshot readSnapshot(const ResolverSettings& s) {
  auto set = [&](const char* name) { return s.getenv(name) != nullptr; };
  bool env = set("LOCALDOMAIN") || set("RES_OPTIONS") || set("HOSTALIASES");
  auto nsswitch = readFile(s.nsswitchPath);
  auto resolvConf = readFile(s.resolvConfPath);
  ResolverConfig c = parseResolverConfig(nsswitch, resolvConf, env, hostDomain());
  Snapshot snap;
  snap.direct = c.direct;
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
  snap.dns.sources = c.sources;
  snap.dns.search = c.search;
  snap.dns.ndots = c.ndots;
  snap.dns.timeoutSeconds = c.timeoutSeconds;
  snap.dns.attempts = c.attempts;
  snap.dns.rotate = c.rotate;
  return snap;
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
  std::string host;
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
  std::unordered_map<std::string, std::shared_ptr<Lookup>> inflight;
  std::unordered_map<std::string, Kept> answers;

  // The files are small and local, read like the hosts file that every lookup reads.
  Snapshot current() {
    {
      std::lock_guard lock(m);
      if (snapshot && (reading || Clock::now() - readAt < kReloadInterval)) return *snapshot;
      reading = true;
    }
    Snapshot fresh = readSnapshot(settings);
    std::lock_guard lock(m);
    snapshot = fresh;
    readAt = Clock::now();
    reading = false;
    return fresh;
  }

  // The kept answer to use now, or nullopt when this caller must look the name up. When
  // the answer is due again, one caller looks it up while the others go on with it.
  std::optional<Addresses> recentAnswer(const std::string& host) {
    std::lock_guard lock(m);
    auto it = answers.find(host);
    if (it == answers.end()) return std::nullopt;
    Kept& k = it->second;
    if (Clock::now() >= k.until && !k.refreshing) {
      k.refreshing = true;
      return std::nullopt;
    }
    return k.addrs;
  }

  // Adds `w` to the lookup of `host` under way, or starts one; returns the lookup's server.
  std::string join(runtime::Executor ex, const std::string& host,
                   const std::shared_ptr<Waiter>& w) {
    Snapshot snap = current();
    std::unique_lock lock(m);
    auto& slot = inflight[host];
    if (slot) {
      slot->waiters.push_back(w);
      return slot->server;
    }
    auto l = std::make_shared<Lookup>();
    l->host = host;
    l->direct = snap.direct;
    if (snap.direct) l->server = snap.server;
    l->waiters.push_back(w);
    slot = l;
    auto self = shared_from_this();
    if (snap.direct) {
      l->dns = startDnsLookup(ex, host, snap.dns,
                              [self, l](Result<Addresses> r) { self->complete(l, std::move(r)); });
    } else {
      lock.unlock();
      lookupWorkers().run([self, l] { self->complete(l, self->settings.systemLookup(l->host)); });
    }
    return snap.direct ? snap.server : std::string();
  }

  void complete(const std::shared_ptr<Lookup>& l, Result<Addresses> r) {
    std::lock_guard lock(m);
    if (auto it = inflight.find(l->host); it != inflight.end() && it->second == l)
      inflight.erase(it);
    if (r)
      answers[l->host] = Kept{*r, Clock::now() + kAnswerLifetime, false};
    else
      answers.erase(l->host);  // the name no longer resolves: nobody goes on with the old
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
  void leave(const std::string& host, const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(m);
    auto it = inflight.find(host);
    if (it == inflight.end()) return;
    auto& ws = it->second->waiters;
    std::erase(ws, w);
    if (!ws.empty() || !it->second->direct) return;
    cancelDnsLookup(it->second->dns.lock());
    inflight.erase(it);
    // A kept answer waits for the next caller to refresh it.
    if (auto k = answers.find(host); k != answers.end()) k->second.refreshing = false;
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
  if (auto kept = state_->recentAnswer(host)) co_return withPort(*kept);

  auto w = std::make_shared<Waiter>(ex, deadline);
  std::string server = state_->join(ex, host, w);
  struct Leave {
    State& st;
    const std::string& host;
    std::shared_ptr<Waiter>& w;
    ~Leave() { st.leave(host, w); }
  } leave{*state_, host, w};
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
