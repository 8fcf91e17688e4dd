// The way one hop of a request takes to its backend: straight there, through an HTTP proxy,
// or through a SOCKS5 proxy. Worked out once per hop; every later step reads it from here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client/dialer.h"
#include "http/client/transport.h"
#include "http/config/proxy_config.h"
#include "http/error.h"
#include "http/message/url.h"
#include "runtime/task.h"

namespace http {

// It points at the hop's URL, so it serves while that hop does: no copy of the URL is made for
// each request.
struct Route {
  const Url* url = nullptr;   // the backend's URL for this hop
  std::optional<Url> proxy;   // the proxy the hop goes through, if any
  bool tls = false;           // an https URL: TLS to the backend, end to end
  bool viaHttpProxy = false;  // a plain-HTTP URL through an HTTP(S) proxy: it is sent the request
  bool tunnel = false;        // an https URL through an HTTP(S) proxy: CONNECT, then TLS inside
  // Scheme, host, port and proxy: connections are kept apart by it. Routes to the same
  // backend share one text.
  std::shared_ptr<const std::string> poolKey;
  std::string target;  // the request target: origin form, absolute towards an HTTP proxy
  std::string proxyAuthorization;  // the Proxy-Authorization value, empty for none (in the
                                   // request's head, or in the CONNECT of a tunnel)

  // The Proxy-Authorization of the request head: only a request that the proxy reads itself
  // carries it; inside a tunnel the head goes to the backend, and the proxy's credentials
  // with it.
  std::string_view headProxyAuthorization() const {
    return viaHttpProxy ? std::string_view(proxyAuthorization) : std::string_view{};
  }
};

// The route to `url` (which it points at), or the failure that stops the hop before any connection
// is opened (a scheme other than http and https, a proxy refused or not spoken). The failure is the
// cause alone.
Result<Route> routeFor(const ProxyConfig& proxies, const Url& url);

// How a new connection for the route is opened.
Transport::DialFn dialerFor(const Route& route, runtime::Executor ex, const DialSettings& settings);

}  // namespace http
