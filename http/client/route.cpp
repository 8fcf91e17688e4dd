#include "http/client/route.h"

#include <boost/asio/use_awaitable.hpp>

#include "http/client/socks5.h"
#include "http/message/text.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<Route> routeFor(const ProxyConfig& proxies, const Url& url) {
  // This client speaks plain HTTP only; a redirect elsewhere ends the request.
  if (url.scheme != "http") return makeError("unsupported protocol scheme " + quote(url.scheme));
  if (auto refused = proxyFailure(proxies, url)) return makeError(std::move(*refused));
  Route r;
  r.url = url;
  r.proxy = proxyFor(proxies, url);
  r.viaHttpProxy = r.proxy && proxyProtocol(*r.proxy) == ProxyProtocol::http;
  r.poolKey = url.scheme + "|" + url.hostname() + "|" + url.portOrDefault() + "|" +
              proxyKey(r.proxy);
  // Through an HTTP proxy the request names the whole URL.
  r.target = r.viaHttpProxy ? absoluteRequestTarget(url) : url.requestTarget();
  if (r.viaHttpProxy) r.proxyAuthorization = proxyAuthorization(*r.proxy);
  return r;
}

Transport::DialFn dialerFor(const Route& route, asio::any_io_executor ex,
                            const DialSettings& settings) {
  const DialSettings* s = &settings;
  if (!route.proxy) {
    return [ex, s, host = route.url.hostname(), port = route.url.portOrDefault()]() {
      return dialTcp(ex, host, port, *s);
    };
  }
  return [ex, s, url = route.url, proxy = *route.proxy]() -> asio::awaitable<Result<tcp::socket>> {
    ProxyProtocol protocol = proxyProtocol(proxy);
    // Nothing goes to a proxy in a protocol other than its own.
    if (!proxySpoken(protocol)) co_return makeError(unsupportedProxyScheme(proxy));
    auto started = std::chrono::steady_clock::now();
    auto sock = co_await dialTcp(ex, proxy.hostname(), proxyPort(proxy), *s);
    if (protocol == ProxyProtocol::http) {
      if (!sock) co_return makeError("proxyconnect tcp: " + sock.error().text);
      co_return std::move(*sock);
    }
    std::string hop = "socks connect tcp " + proxy.hostname() + ":" + proxyPort(proxy) + "->" +
                      url.hostname() + ":" + url.portOrDefault() + ": ";
    if (!sock) co_return makeError(hop + sock.error().text);
    auto left = s->timeout - (std::chrono::steady_clock::now() - started);
    auto bound = co_await socks5Connect(*sock, proxy, url.hostname(), url.portOrDefault(), left);
    if (!bound) co_return bound.error();
    co_return std::move(*sock);
  };
}

}  // namespace http
