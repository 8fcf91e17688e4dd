/*
 * Decides from environment variables whether a request goes through a proxy, and through which
 * one. The settings are gathered into a ProxyEnv, parsed into a ProxyConfig holding the proxy URLs
 * and the NO_PROXY exclusions, and then consulted per target URL. proxyFor picks the proxy or
 * none, while checkProxy reports the cases that must fail instead, so a caller needs both. The
 * remaining functions turn a chosen proxy into a port, a key, a request target and an
 * authorization value.
 */
#include "http/config/proxy_config.h"

#include <algorithm>
#include <cstdlib>

#include "http/message/ascii.h"
#include "http/message/text.h"
#include "http/net/ip_address.h"

namespace http {

namespace {

constexpr std::string_view kSocks5Scheme = "socks5";
constexpr std::string_view kSocks5hScheme = "socks5h";
constexpr std::string_view kSocksDefaultPort = "1080";
constexpr std::string_view kImplicitScheme = "http://";
constexpr std::string_view kLocalhost = "localhost";

constexpr std::string_view kCgiRefusal =
    "refusing to use HTTP_PROXY value in CGI environment (REQUEST_METHOD is set)";

constexpr int kAddressBits = 128;
constexpr int kIpv4Bits = 32;
// 96, the bits in front of the IPv4 part of a mapped address. Adding it to an IPv4 prefix length
// gives the length over the 16-byte form.
constexpr int kIpv4MappedBits = kAddressBits - kIpv4Bits;
constexpr uint8_t kIpv4LoopbackNet = 127;

// "080" and "80" name the same port.
std::string_view normalPort(std::string_view port) {
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port;
}

bool isIpv4Mapped(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

bool isLoopback(const Address& a) {
  if (isIpv4Mapped(a)) return a[kIpv4Offset] == kIpv4LoopbackNet;
  return std::all_of(a.begin(), a.end() - 1, [](uint8_t b) { return b == 0; }) && a.back() == 1;
}

bool inBlock(const Address& a, const Address& net, int bits) {
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Reads one NO_PROXY entry, already trimmed and in lower case; nullopt means it is malformed. The
// order of the tests matters: a slash marks a block, then a bracket an address with an optional
// port, and only then are colons counted, since those inside an IPv6 address would otherwise pass
// for a port separator.
std::optional<ProxyExclusion> parseExclusion(std::string_view e) {
  ProxyExclusion x;
  if (e == "*") {
    x.kind = ProxyExclusion::Kind::all;
    return x;
  }
  if (size_t slash = e.find('/'); slash != std::string_view::npos) {
    std::string_view bits = e.substr(slash + 1);
    auto a = parseAddress(unbracket(e.substr(0, slash)));
    // The limit of three digits keeps std::stoi below from throwing on a number too large for an
    // int.
    if (!a || !allDigits(bits) || bits.size() > 3) return std::nullopt;
    int n = std::stoi(std::string(bits));
    // The family is taken from the text, because the parsed address has the same 16-byte form for
    // both.
    bool v4 = e.substr(0, slash).find(':') == std::string_view::npos;
    if (n > (v4 ? kIpv4Bits : kAddressBits)) return std::nullopt;
    x.kind = ProxyExclusion::Kind::block;
    x.addr = *a;
    x.prefixBits = v4 ? n + kIpv4MappedBits : n;
    return x;
  }
  std::string_view host = e;
  std::string_view port;
  if (e.starts_with('[')) {
    size_t close = e.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:8080" splits into host "::1" and port "8080". What stands in brackets has to be an
    // address; a name there rejects the entry.
    host = e.substr(1, close - 1);
    std::string_view rest = e.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || !allDigits(rest.substr(1))) return std::nullopt;
      port = rest.substr(1);
    }
    auto a = parseAddress(host);
    if (!a) return std::nullopt;
    x.kind = ProxyExclusion::Kind::address;
    x.addr = *a;
    x.port = normalPort(port);
    return x;
  }
  size_t colon = e.find(':');
  if (colon != std::string_view::npos && e.find(':', colon + 1) != std::string_view::npos) {
    // Two colons or more: a bare IPv6 address, which cannot carry a port.
    auto a = parseAddress(e);
    if (!a) return std::nullopt;
    x.kind = ProxyExclusion::Kind::address;
    x.addr = *a;
    return x;
  }
  if (colon != std::string_view::npos) {
    host = e.substr(0, colon);
    port = e.substr(colon + 1);
    if (!allDigits(port)) return std::nullopt;
  }
  x.port = normalPort(port);
  if (auto a = parseAddress(host)) {
    x.kind = ProxyExclusion::Kind::address;
    x.addr = *a;
    return x;
  }
  x.kind = ProxyExclusion::Kind::domain;
  // "example.com" covers the name itself and its subdomains; ".example.com" and "*.example.com"
  // cover the subdomains only.
  if (host.starts_with("*.")) {
    host.remove_prefix(2);
    x.subdomainsOnly = true;
  } else if (host.starts_with('.')) {
    host.remove_prefix(1);
    x.subdomainsOnly = true;
  }
  if (host.empty()) return std::nullopt;
  x.name = host;
  return x;
}

// An entry without a port applies to any port. The entry's port was normalised when parsed, so
// only the other side needs it here.
bool portMatches(const ProxyExclusion& x, std::string_view port) {
  return x.port.empty() || x.port == normalPort(port);
}

// The upper-case name wins when both are set. A variable set to the empty string counts as unset,
// so the lower-case one is still tried.
const char* firstSet(const EnvLookup& lookup, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = lookup(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

ProxyEnv proxyEnvFrom(const EnvLookup& lookup) {
  ProxyEnv env;
  env.httpProxy = firstSet(lookup, "HTTP_PROXY", "http_proxy");
  env.httpsProxy = firstSet(lookup, "HTTPS_PROXY", "https_proxy");
  env.noProxy = firstSet(lookup, "NO_PROXY", "no_proxy");
  if (const char* m = lookup("REQUEST_METHOD")) env.requestMethod = m;
  return env;
}

// A malformed entry is dropped without affecting the others, and empty ones, as in "a,,b", are
// skipped. Lower-casing comes first because the domain comparison relies on it.
std::vector<ProxyExclusion> parseProxyExclusions(std::string_view list) {
  std::vector<ProxyExclusion> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view raw = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    std::string entry = toLower(trimSpace(raw));
    if (entry.empty()) continue;
    if (auto x = parseExclusion(entry)) out.push_back(std::move(*x));
  }
  return out;
}

// The first matching entry decides. An address host is compared only with block and address
// entries, and a name only with domain entries; names are not resolved here, so a block does not
// catch a name that points into it.
bool excludedFromProxy(const std::vector<ProxyExclusion>& exclusions, std::string_view host,
                       std::string_view port) {
  std::string_view bare = unbracket(host);
  std::optional<Address> addr = parseAddress(bare);
  for (const auto& x : exclusions) {
    switch (x.kind) {
      case ProxyExclusion::Kind::all:
        return true;
      case ProxyExclusion::Kind::block:
        if (addr && inBlock(*addr, x.addr, x.prefixBits)) return true;
        break;
      case ProxyExclusion::Kind::address:
        if (addr && *addr == x.addr && portMatches(x, port)) return true;
        break;
      case ProxyExclusion::Kind::domain: {
        // The entry is lower case; the host is as written.
        if (addr || !portMatches(x, port)) break;
        // The size test comes first so that the subtraction cannot wrap and a character exists
        // before the suffix. That character must be a dot: for "example.com", "api.example.com"
        // matches but "badexample.com" does not.
        bool below = bare.size() > x.name.size() &&
                     equalsIgnoreCase(bare.substr(bare.size() - x.name.size()), x.name) &&
                     bare[bare.size() - x.name.size() - 1] == '.';
        if (below || (!x.subdomainsOnly && equalsIgnoreCase(bare, x.name))) return true;
        break;
      }
    }
  }
  return false;
}

std::optional<Url> parseProxyValue(std::string_view value) {
  if (auto u = parseUrl(value); u && !u->scheme.empty() && !u->host.empty()) return std::move(*u);
  std::string withScheme(kImplicitScheme);
  withScheme += value;
  if (auto u = parseUrl(withScheme); u && !u->host.empty()) return std::move(*u);
  return std::nullopt;
}

// A proxy value that cannot be parsed leaves its field empty, which proxyFor treats like an unset
// variable: the request goes direct.
ProxyConfig makeProxyConfig(const ProxyEnv& env) {
  ProxyConfig c;
  if (!env.httpProxy.empty()) c.httpProxy = parseProxyValue(env.httpProxy);
  if (!env.httpsProxy.empty()) c.httpsProxy = parseProxyValue(env.httpsProxy);
  c.exclusions = parseProxyExclusions(env.noProxy);
  // In a CGI program the request's "Proxy" header arrives as HTTP_PROXY, so the value may
  // be the caller's choice rather than the operator's; whether it parses does not matter.
  c.cgiRefusesHttpProxy = !env.requestMethod.empty() && !env.httpProxy.empty();
  return c;
}

const ProxyConfig& processProxyConfig() {
  // Initialised once, on the first call, which C++ makes safe across threads. Later changes to the
  // environment have no effect.
  static const ProxyConfig config =
      makeProxyConfig(proxyEnvFrom([](const char* name) { return std::getenv(name); }));
  return config;
}

ProxyProtocol proxyProtocol(const Url& proxy) {
  if (proxy.scheme == kHttpScheme) return ProxyProtocol::http;
  if (proxy.scheme == kHttpsScheme) return ProxyProtocol::https;
  if (proxy.scheme == kSocks5Scheme) return ProxyProtocol::socks5;
  if (proxy.scheme == kSocks5hScheme) return ProxyProtocol::socks5h;
  return ProxyProtocol::unsupported;
}

bool proxySpoken(ProxyProtocol protocol) {
  switch (protocol) {
    case ProxyProtocol::http:
    case ProxyProtocol::https:
    case ProxyProtocol::socks5:
    case ProxyProtocol::socks5h:
      return true;
    case ProxyProtocol::unsupported:
      break;
  }
  return false;
}

std::string unsupportedProxyScheme(const Url& proxy) {
  return "unsupported proxy scheme " + quote(proxy.scheme) + " in proxy URL " +
         quote(proxy.redacted());
}

Result<void> checkProxy(const ProxyConfig& config, const Url& target) {
  // Tested before proxyFor, so in a CGI environment an http target is refused even if it is
  // localhost or excluded; https targets are unaffected.
  if (config.cgiRefusesHttpProxy && target.scheme == kHttpScheme)
    return makeError(std::string(kCgiRefusal));
  auto proxy = proxyFor(config, target);
  if (proxy && !proxySpoken(proxyProtocol(*proxy)))
    return makeError(unsupportedProxyScheme(*proxy));
  return {};
}

// nullopt means connect directly. Localhost and loopback addresses bypass the proxy without a
// NO_PROXY entry, and so do targets that are neither http nor https.
std::optional<Url> proxyFor(const ProxyConfig& config, const Url& target) {
  const std::optional<Url>* proxy = nullptr;
  if (target.scheme == kHttpScheme) {
    proxy = &config.httpProxy;
  } else if (target.scheme == kHttpsScheme) {
    proxy = &config.httpsProxy;
  } else {
    return std::nullopt;
  }
  if (!*proxy) return std::nullopt;
  std::string_view bare = unbracket(target.host);
  if (equalsIgnoreCase(bare, kLocalhost)) return std::nullopt;
  if (auto a = parseAddress(bare); a && isLoopback(*a)) return std::nullopt;
  if (excludedFromProxy(config.exclusions, target.host, target.portOrDefault()))
    return std::nullopt;
  return **proxy;
}

// The port written in the URL, else the default for its protocol; empty when there is none and the
// scheme is unsupported.
std::string proxyPort(const Url& proxy) {
  if (!proxy.port.empty()) return proxy.port;
  switch (proxyProtocol(proxy)) {
    case ProxyProtocol::http:
      return std::string(kHttpDefaultPort);
    case ProxyProtocol::https:
      return std::string(kHttpsDefaultPort);
    case ProxyProtocol::socks5:
    case ProxyProtocol::socks5h:
      return std::string(kSocksDefaultPort);
    case ProxyProtocol::unsupported:
      break;
  }
  return {};
}

// Empty for a direct connection. The port is always filled in through proxyPort, so a URL that
// spells out the default port and one that omits it give the same key.
std::string proxyKey(const std::optional<Url>& proxy) {
  if (!proxy) return {};
  std::string key = proxy->scheme + "://";
  if (proxy->hasUser) key += proxy->user + "@";
  // A name in any letter case is one proxy; an IPv6 literal keeps its brackets, which keep
  // the port apart from it.
  key += proxy->host.starts_with('[') ? proxy->host : proxy->hostKey();
  return key + ":" + proxyPort(*proxy);
}

std::string absoluteRequestTarget(const Url& target) {
  std::string out = target.scheme + "://" + target.host;
  if (!target.port.empty()) out += ":" + target.port;
  return out + target.requestTarget();
}

std::string proxyAuthorization(const Url& proxy) {
  // An empty user with a password is still sent, as is a user without one, which encodes as
  // "user:". Only when both are absent is the result empty.
  if (!proxy.hasUser || (proxy.user.empty() && !proxy.hasPassword)) return {};
  return "Basic " + base64Encode(proxy.user + ":" + proxy.password);
}

std::string base64Encode(std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr size_t kGroupBytes = 3;
  constexpr size_t kGroupChars = 4;
  constexpr unsigned kSixBits = 0x3f;
  std::string out;
  // Rounds up to whole groups: 4 bytes need 2 groups, hence 8 characters.
  out.reserve((bytes.size() + kGroupBytes - 1) / kGroupBytes * kGroupChars);
  for (size_t i = 0; i < bytes.size(); i += kGroupBytes) {
    size_t n = std::min(kGroupBytes, bytes.size() - i);
    // Three bytes are packed into 24 bits, zeros standing in for missing ones, and read out six
    // bits at a time from the top. The single byte "M" (0x4d) gives 0x4d0000, hence "TQ==".
    uint32_t group = 0;
    for (size_t j = 0; j < kGroupBytes; ++j) {
      uint8_t b = j < n ? static_cast<uint8_t>(bytes[i + j]) : 0;
      group = (group << 8) | b;
    }
    for (size_t j = 0; j < kGroupChars; ++j) {
      // n input bytes give n + 1 significant characters; the rest is padding.
      out.push_back(j <= n ? kAlphabet[(group >> (18 - 6 * j)) & kSixBits] : '=');
    }
  }
  return out;
}

}  // namespace http
