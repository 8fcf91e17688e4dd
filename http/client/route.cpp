#include "http/client/route.h"

#include <array>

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

runtime::Task<Result<void>> handshakeWith(Stream& s, const DialSettings& settings,
                                          const std::string& host, Peer peer) {
  auto& ctx = settings.tlsContext ? *settings.tlsContext : clientTlsContext();
  co_return co_await tlsHandshake(s, ctx, host, settings.tlsHandshakeTimeout,
                                  peer == Peer::backend);
}

// The pool keys of the last routes made on a thread: the few backends in steady use keep
// theirs, and each request's route shares the text instead of building it again.
constexpr size_t kRecentPoolKeys = 8;

// The key's parts in their order, joined by '|'.
std::shared_ptr<const std::string> poolKeyOf(const std::array<std::string, 4>& parts) {
  thread_local std::array<std::shared_ptr<const std::string>, kRecentPoolKeys> recent;
  thread_local size_t replaced = 0;
  auto matches = [&parts](std::string_view key) {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!key.starts_with(parts[i])) return false;
      key.remove_prefix(parts[i].size());
      if (i + 1 == parts.size()) return key.empty();
      if (!key.starts_with('|')) return false;
      key.remove_prefix(1);
    }
    return false;
  };
  for (const auto& k : recent)
    if (k && matches(*k)) return k;
  std::string key;
  key.reserve(parts[0].size() + parts[1].size() + parts[2].size() + parts[3].size() + 3);
  key.append(parts[0]).append("|").append(parts[1]).append("|").append(parts[2]).append("|")
      .append(parts[3]);
  auto made = std::make_shared<const std::string>(std::move(key));
  recent[replaced++ % kRecentPoolKeys] = made;
  return made;
}

}  // namespace

Result<Route> routeFor(const ProxyConfig& proxies, const Url& url) {
  if (url.scheme != kHttpScheme && url.scheme != kHttpsScheme)
    return makeError("unsupported protocol scheme " + quote(url.scheme));
  if (auto refused = proxyFailure(proxies, url)) return makeError(std::move(*refused));
  Route r;
  r.url = &url;
  r.tls = url.scheme == kHttpsScheme;
  r.proxy = proxyFor(proxies, url);
  ProxyProtocol protocol = r.proxy ? proxyProtocol(*r.proxy) : ProxyProtocol::unsupported;
  bool httpProxy = r.proxy && (protocol == ProxyProtocol::http || protocol == ProxyProtocol::https);
  r.viaHttpProxy = httpProxy && !r.tls;
  r.tunnel = httpProxy && r.tls;
  r.poolKey = poolKeyOf({url.scheme, url.hostname(), url.portOrDefault(), proxyKey(r.proxy)});
  // Through an HTTP proxy the request names the whole URL; inside a tunnel the backend is
  // spoken to as if directly.
  r.target = r.viaHttpProxy ? absoluteRequestTarget(url) : url.requestTarget();
  if (httpProxy) r.proxyAuthorization = proxyAuthorization(*r.proxy);
  return r;
}

Transport::DialFn dialerFor(const Route& route, runtime::Executor ex,
                            const DialSettings& settings) {
  const DialSettings* s = &settings;
  if (!route.proxy) {
    return [ex, s, host = route.url->hostname(), port = route.url->portOrDefault(),
            tls = route.tls]() -> runtime::Task<Result<Stream>> {
      auto sock = co_await dialTcp(ex, host, port, *s);
      if (!sock) co_return sock.error();
      Stream stream(std::move(*sock));
      if (tls) {
        if (auto h = co_await handshakeWith(stream, *s, host, Peer::backend); !h)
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
    if (protocol == ProxyProtocol::http || protocol == ProxyProtocol::https) {
      if (!sock) co_return makeError("proxyconnect tcp: " + sock.error().text);
      Stream stream(std::move(*sock));
      if (protocol == ProxyProtocol::https) {
        if (auto h = co_await handshakeWith(stream, *s, proxy.hostname(), Peer::proxy); !h)
          co_return makeError("proxyconnect tcp: " + h.error().text);
      }
      // Through an https proxy the CONNECT goes inside the proxy's session, and the
      // backend's session inside the tunnel, as a second layer.
      if (tunnel) {
        auto left = s->timeout - (Clock::now() - started);
        if (auto t = co_await connectTunnel(stream, authorityOf(url), authorization, left); !t)
          co_return makeError("proxyconnect tcp: " + t.error().text);
        if (auto h = co_await handshakeWith(stream, *s, url.hostname(), Peer::backend); !h)
          co_return h.error();
      }
      co_return std::move(stream);
    }
    std::string hop = "socks connect tcp " + proxy.hostname() + ":" + proxyPort(proxy) + "->" +
                      url.hostname() + ":" + url.portOrDefault() + ": ";
    if (!sock) co_return makeError(hop + sock.error().text);
    auto left = s->timeout - (Clock::now() - started);
    auto bound = co_await socks5Connect(*sock, proxy, url.hostname(), url.portOrDefault(), left);
    if (!bound) co_return bound.error();
    Stream stream(std::move(*sock));
    if (tls) {
      if (auto h = co_await handshakeWith(stream, *s, url.hostname(), Peer::backend); !h)
        co_return h.error();
    }
    co_return std::move(stream);
  };
}

}  // namespace http
