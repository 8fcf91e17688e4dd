// Proxy selection from the environment: which proxy, if any, a request to a URL goes through,
// the exclusion list that sends hosts around the proxy, the refusal of a plain-HTTP proxy
// inside a CGI program, and the proxy's Basic credentials.
//
// The settings are read from the environment once and then fixed for the life of the
// process: a program that changes its environment later does not change where it sends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/error.h"
#include "http/message/url.h"

namespace http {

// The raw values, each the first non-empty one of its upper- and lower-case variable.
struct ProxyEnv {
  std::string httpProxy;      // HTTP_PROXY, http_proxy
  std::string httpsProxy;     // HTTPS_PROXY, https_proxy
  std::string noProxy;        // NO_PROXY, no_proxy
  std::string requestMethod;  // REQUEST_METHOD
};

// `lookup` answers like getenv: the value, or nullptr when the variable is unset.
using EnvLookup = std::function<const char*(const char*)>;
ProxyEnv proxyEnvFrom(const EnvLookup& lookup);

// One entry of the exclusion list, parsed.
struct ProxyExclusion {
  enum class Kind { all, block, address, domain };
  Kind kind = Kind::domain;
  // block and address: 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
  std::array<uint8_t, 16> addr{};
  int prefixBits = 0;  // block only, counted over the 16 bytes
  // domain: the name without a leading "." or "*.".
  std::string name;
  bool subdomainsOnly = false;  // written with a leading "." or "*."
  std::string port;             // empty: any port
};

// Parses the list: split at commas, entries trimmed of spaces and lowered, empty ones and
// ones that cannot match anything (an address block with a bad prefix) skipped.
std::vector<ProxyExclusion> parseProxyExclusions(std::string_view list);

// Whether the list sends `host` around the proxy. `host` is a URL host in any letter case (IPv6
// in brackets, as Url::host), `port` its port with the scheme's default filled in.
bool excludedFromProxy(const std::vector<ProxyExclusion>& exclusions, std::string_view host,
                       std::string_view port);

struct ProxyConfig {
  // Parsed proxy URLs; nullopt when unset or when the value parses neither as written nor
  // with "http://" in front.
  std::optional<Url> httpProxy;
  std::optional<Url> httpsProxy;
  std::vector<ProxyExclusion> exclusions;
  // REQUEST_METHOD is non-empty and HTTP_PROXY (or http_proxy) has a non-empty value.
  bool cgiRefusesHttpProxy = false;
};

ProxyConfig makeProxyConfig(const ProxyEnv& env);

// The process's settings, read from the real environment at the first call (safe from
// several threads at once) and kept unchanged from then on.
const ProxyConfig& processProxyConfig();

// Parses one proxy variable's value: as written when that gives a scheme and a host, else
// with "http://" in front; nullopt when neither parses.
std::optional<Url> parseProxyValue(std::string_view value);

// Whether a request to `target` may go out, checked before any connection is opened; the
// failures that stop it:
// - the CGI refusal, for every plain-HTTP target, excluded hosts and loopback included,
//   "refusing to use HTTP_PROXY value in CGI environment (REQUEST_METHOD is set)";
// - a proxy that would be used for `target` whose protocol this client does not speak (any
//   scheme but http, socks5 and socks5h; an https proxy too, since no TLS is set up towards
//   proxies): unsupportedProxyScheme's text. Such a proxy fails the requests it would carry
//   rather than letting them go out directly, around the proxy that the operator asked for,
//   or in a protocol the proxy does not expect.
Result<void> checkProxy(const ProxyConfig& config, const Url& target);

// The proxy that a request to `target` goes through, or nullopt to connect directly: the
// HTTP proxy for "http" targets, the HTTPS proxy for "https" targets, none for other schemes,
// for "localhost", loopback addresses (127.0.0.0/8, ::1) and excluded hosts. Call
// checkProxy first: this does not apply the CGI refusal.
std::optional<Url> proxyFor(const ProxyConfig& config, const Url& target);

enum class ProxyProtocol { http, https, socks5, socks5h, unsupported };
ProxyProtocol proxyProtocol(const Url& proxy);

// Whether requests can go through a proxy of this protocol: http, https (an HTTP proxy reached
// over TLS), socks5 and socks5h.
bool proxySpoken(ProxyProtocol protocol);

// "unsupported proxy scheme \"ftp\" in proxy URL \"ftp://u:xxxxx@host\"" (the password
// masked).
std::string unsupportedProxyScheme(const Url& proxy);

// The port to dial for a proxy URL: its own, else 80 (http), 443 (https) or 1080 (socks5,
// socks5h).
std::string proxyPort(const Url& proxy);

// The part of a connection pool key that keeps one proxy's connections apart from another's
// and from direct ones: "scheme://user@host:port" (no password, the host as Url::hostKey),
// empty for no proxy.
std::string proxyKey(const std::optional<Url>& proxy);

// The absolute-form request target for a request sent through an HTTP proxy: scheme, "://",
// host (with its port when the URL has one), path ("/" when empty) and "?query"; never the
// user name, password or fragment.
std::string absoluteRequestTarget(const Url& target);

// The value of "Proxy-Authorization" for a proxy URL with credentials: "Basic " and the
// standard Base64 (with padding) of user name, ":" and password; empty when the URL has no
// user name and no password.
std::string proxyAuthorization(const Url& proxy);

// Standard Base64 with padding (RFC 4648 section 4).
std::string base64Encode(std::string_view bytes);

}  // namespace http
