#include "http/client/route.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "http/client/connect_tunnel.h"
#include "http/client/socks5.h"
#include "http/conn/tls.h"
#include "http/message/text.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// "host:port" as CONNECT and SOCKS name the backend, an IPv6 address in brackets.
std::string authorityOf(const Url& url) { return url.host + ":" + url.portOrDefault(); }

// TLS to a backend offers HTTP/2 as well; TLS to a proxy speaks HTTP/1.1 only.
enum class Peer { backend, proxy };

// `authority` ("host:port", as the URL names them) is the peer whose earlier session the
// handshake may resume.
runtime::Task<Result<void>> handshakeWith(Stream& s, const DialSettings& settings,
                                          const std::string& host, const std::string& authority,
                                          Peer peer) {
  auto& ctx = settings.tlsContext ? *settings.tlsContext : clientTlsContext();
  co_return co_await tlsHandshake(s, ctx, host, settings.tlsHandshakeTimeout, peer == Peer::backend,
                                  authority);
}

// The last few things of a kind made on a thread, the oldest replaced first: the few backends
// in steady use keep theirs, and each request shares them instead of building them again.
constexpr size_t kRecentPerThread = 8;

template <typename T>
class Recent {
 public:
  template <typename Match>
  const T* find(Match&& matches) const {
    for (const auto& item : items_)
      if (item && matches(*item)) return &*item;
    return nullptr;
  }
  const T& put(T item) {
    auto& slot = items_[replaced_++ % items_.size()];
    slot = std::move(item);
    return *slot;
  }

 private:
  std::array<std::optional<T>, kRecentPerThread> items_;
  size_t replaced_ = 0;
};

// The key's parts in their order, joined by '|'.
std::shared_ptr<const std::string> poolKeyOf(const std::array<std::string, 4>& parts) {
  thread_local Recent<std::shared_ptr<const std::string>> recent;
  auto matches = [&parts](const std::shared_ptr<const std::string>& k) {
    std::string_view key = *k;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!key.starts_with(parts[i])) return false;
      key.remove_prefix(parts[i].size());
      if (i + 1 == parts.size()) return key.empty();
      if (!key.starts_with('|')) return false;
      key.remove_prefix(1);
    }
    return false;
  };
  if (const auto* k = recent.find(matches)) return *k;
  std::string key;
  key.reserve(parts[0].size() + parts[1].size() + parts[2].size() + parts[3].size() + 3);
  key.append(parts[0]).append("|").append(parts[1]).append("|").append(parts[2]).append("|").append(
      parts[3]);
  return recent.put(std::make_shared<const std::string>(std::move(key)));
}

Result<Route> makeRoute(const ProxyConfig& proxies, const Url& url) {
  if (url.scheme != kHttpScheme && url.scheme != kHttpsScheme)
    return makeError("unsupported protocol scheme " + quote(url.scheme));
  if (auto allowed = checkProxy(proxies, url); !allowed) return allowed.error();
  Route r;
  r.url = &url;
  r.tls = url.scheme == kHttpsScheme;
  r.proxy = proxyFor(proxies, url);
  ProxyProtocol protocol = r.proxy ? proxyProtocol(*r.proxy) : ProxyProtocol::unsupported;
  bool httpProxy = r.proxy && (protocol == ProxyProtocol::http || protocol == ProxyProtocol::https);
  r.viaHttpProxy = httpProxy && !r.tls;
  r.tunnel = httpProxy && r.tls;
  r.poolKey = poolKeyOf({url.scheme, url.hostKey(), url.portOrDefault(), proxyKey(r.proxy)});
  // Through an HTTP proxy the request names the whole URL; inside a tunnel the backend is
  // spoken to as if directly.
  r.target = r.viaHttpProxy ? absoluteRequestTarget(url) : url.requestTarget();
  if (httpProxy) r.proxyAuthorization = proxyAuthorization(*r.proxy);
  return r;
}

// A route made before, kept with the URL it leads to (which it no longer points at).
struct KnownRoute {
  Url url;
  Route route;
};

}  // namespace

Result<Route> routeFor(const ProxyConfig& proxies, const Url& url) {
  // The process's proxy settings never change, so the route to a URL under them does not
  // either: the fixed backends' routes are worked out once per thread, not once per request.
  // Other settings (a client's own) may, and may even be made again at the same address.
  if (&proxies != &processProxyConfig()) return makeRoute(proxies, url);
  thread_local Recent<KnownRoute> known;
  const KnownRoute* hit = known.find([&url](const KnownRoute& k) { return k.url == url; });
  if (!hit) {
    auto made = makeRoute(proxies, url);
    if (!made) return made;
    made->url = nullptr;
    hit = &known.put(KnownRoute{url, std::move(*made)});
  }
  Route r = hit->route;
  r.url = &url;
  return r;
}

Transport::DialFn dialerFor(const Route& route, runtime::Executor ex,
                            const DialSettings& settings) {
  const DialSettings* s = &settings;
  if (!route.proxy) {
    return [ex, s, host = route.url->hostname(), port = route.url->portOrDefault(), tls = route.tls,
            authority = authorityOf(*route.url)]() -> runtime::Task<Result<Stream>> {
      auto sock = co_await dialTcp(ex, host, port, *s);
      if (!sock) co_return sock.error();
      Stream stream(std::move(sock->socket), sock->remote);
      if (tls) {
        if (dialCancelled(co_await asio::this_coro::cancellation_state)) co_return dialGivenUp();
        if (auto h = co_await handshakeWith(stream, *s, host, authority, Peer::backend); !h)
          co_return h.error();
      }
      co_return std::move(stream);
    };
  }
  return [ex, s, url = *route.url, proxy = *route.proxy, tls = route.tls, tunnel = route.tunnel,
          authorization = route.proxyAuthorization]() -> runtime::Task<Result<Stream>> {
    ProxyProtocol protocol = proxyProtocol(proxy);
    // Nothing goes to a proxy in a protocol other than its own.
    if (!proxySpoken(protocol)) co_return makeError(unsupportedProxyScheme(proxy));
    auto started = Clock::now();
    auto sock = co_await dialTcp(ex, proxy.hostname(), proxyPort(proxy), *s);
    // A dial given up starts no further step.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (protocol == ProxyProtocol::http || protocol == ProxyProtocol::https) {
      if (!sock) co_return makeError("proxyconnect tcp: " + sock.error().text);
      Stream stream(std::move(sock->socket), sock->remote);
      if (dialCancelled(cs)) co_return dialGivenUp();
      if (protocol == ProxyProtocol::https) {
        auto proxyAuthority = proxy.host + ":" + proxyPort(proxy);
        if (auto h =
                co_await handshakeWith(stream, *s, proxy.hostname(), proxyAuthority, Peer::proxy);
            !h)
          co_return makeError("proxyconnect tcp: " + h.error().text);
      }
      // Through an https proxy the CONNECT goes inside the proxy's session, and the
      // backend's session inside the tunnel, as a second layer.
      if (tunnel) {
        if (dialCancelled(cs)) co_return dialGivenUp();
        auto left = s->timeout - (Clock::now() - started);
        if (auto t = co_await connectTunnel(stream, authorityOf(url), authorization, left); !t)
          co_return makeError("proxyconnect tcp: " + t.error().text);
        if (dialCancelled(cs)) co_return dialGivenUp();
        if (auto h =
                co_await handshakeWith(stream, *s, url.hostname(), authorityOf(url), Peer::backend);
            !h)
          co_return h.error();
      }
      co_return std::move(stream);
    }
    std::string hop = "socks connect tcp " + proxy.hostname() + ":" + proxyPort(proxy) + "->" +
                      url.hostname() + ":" + url.portOrDefault() + ": ";
    if (!sock) co_return makeError(hop + sock.error().text);
    if (dialCancelled(cs)) co_return dialGivenUp();
    auto left = s->timeout - (Clock::now() - started);
    auto bound =
        co_await socks5Connect(sock->socket, proxy, url.hostname(), url.portOrDefault(), left);
    if (!bound) co_return bound.error();
    Stream stream(std::move(sock->socket), sock->remote);
    if (tls) {
      if (dialCancelled(cs)) co_return dialGivenUp();
      if (auto h =
              co_await handshakeWith(stream, *s, url.hostname(), authorityOf(url), Peer::backend);
          !h)
        co_return h.error();
    }
    co_return std::move(stream);
  };
}

}  // namespace http
