#include "http/client/route.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

Url url(std::string_view text) {
  auto u = parseUrl(text);
  EXPECT_TRUE(u) << text << ": " << urlErrorText(text, u.error);
  return u.url;
}

// Routes to one backend by one way share their pool key; any difference of scheme, host,
// port or proxy gives another key, even when the parts' texts run into each other.
TEST(Route, PoolKeySharedOnlyBySameBackendAndProxy) {
  ProxyConfig direct;
  ProxyConfig proxied;
  proxied.httpProxy = url("http://proxy:3128");
  const Url base = url("http://backend1/api");
  auto first = routeFor(direct, base);
  ASSERT_TRUE(first);
  const Url again = url("http://backend1:80/other");
  auto second = routeFor(direct, again);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->poolKey, second->poolKey) << *first->poolKey;

  struct Case {
    const char* url;
    const ProxyConfig* proxies;
  };
  const Case others[] = {
      {"https://backend1/api", &direct},     {"http://backend2/api", &direct},
      {"http://backend1:8080/api", &direct}, {"http://backend1/api", &proxied},
      {"http://backend:180/api", &direct},
  };
  for (const auto& c : others) {
    const Url u = url(c.url);
    auto r = routeFor(*c.proxies, u);
    ASSERT_TRUE(r) << c.url;
    EXPECT_NE(*r->poolKey, *first->poolKey) << c.url;
  }
}

// Host names are keys without regard to letter case: the spellings of one backend, and of
// one proxy, share a pool key.
TEST(Route, PoolKeyIgnoresTheLetterCaseOfHosts) {
  ProxyConfig direct;
  ProxyConfig proxied;
  proxied.httpProxy = url("http://proxy:3128");
  ProxyConfig proxiedUpper;
  proxiedUpper.httpProxy = url("http://PROXY:3128");
  struct Case {
    const char* lower;
    const ProxyConfig* lowerProxies;
    const char* mixed;
    const ProxyConfig* mixedProxies;
  };
  const Case cases[] = {
      {"http://backend1/api", &direct, "http://Backend1/api", &direct},
      {"https://backend1.example/", &direct, "https://BACKEND1.Example:443/x", &direct},
      {"http://backend1/api", &proxied, "http://backend1/api", &proxiedUpper},
  };
  for (const auto& c : cases) {
    const Url lower = url(c.lower), mixed = url(c.mixed);
    auto a = routeFor(*c.lowerProxies, lower);
    auto b = routeFor(*c.mixedProxies, mixed);
    ASSERT_TRUE(a && b) << c.mixed;
    EXPECT_EQ(*a->poolKey, *b->poolKey) << c.mixed;
  }
}

// Under the process's proxy settings a route made once serves again, but only for the very
// same URL, and it always points at the URL it was asked for.
TEST(Route, ProcessSettingsGiveTheRouteOfEachUrl) {
  const ProxyConfig& process = processProxyConfig();
  const char* texts[] = {"http://backend1/api",   "http://backend1/api?x=1",
                         "http://backend1/api#f", "http://backend1:8080/api",
                         "http://backend1/other", "http://backend1/api"};
  for (int round = 0; round < 2; ++round) {
    for (const char* text : texts) {
      const Url u = url(text);
      auto r = routeFor(process, u);
      auto fresh = routeFor(ProxyConfig(process), u);
      ASSERT_TRUE(r && fresh) << text;
      EXPECT_EQ(r->url, &u) << text;
      EXPECT_EQ(r->target, fresh->target) << text;
      EXPECT_EQ(*r->poolKey, *fresh->poolKey) << text;
      EXPECT_EQ(r->proxy, fresh->proxy) << text;
      EXPECT_EQ(r->tls, fresh->tls) << text;
    }
  }
}

}  // namespace
}  // namespace http
