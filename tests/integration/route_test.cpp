#include "http/client/route.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

Url url(std::string_view text) {
  std::string error;
  auto u = parseUrl(text, error);
  EXPECT_TRUE(u) << text << ": " << error;
  return u ? *u : Url{};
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
      {"https://backend1/api", &direct}, {"http://backend2/api", &direct},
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

}  // namespace
}  // namespace http
