// Proxy selection from the environment: which variables win, how proxy values and the
// exclusion list are read, which targets go through which proxy, the CGI refusal and the
// proxy's Basic credentials.
#include "http/config/proxy_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using http::ProxyConfig;
using http::ProxyEnv;
using http::Url;

Url url(const std::string& text) {
  auto u = http::parseUrl(text);
  EXPECT_TRUE(u) << text << ": " << http::urlErrorText(text, u.error);
  return u.url;
}

ProxyEnv envFrom(const std::map<std::string, std::string>& vars) {
  return http::proxyEnvFrom([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

ProxyConfig configWith(const std::string& noProxy) {
  return http::makeProxyConfig(ProxyEnv{"http://hproxy:3128", "http://sproxy:3129", noProxy, ""});
}

struct RouteCase {
  const char* noProxy;
  const char* target;
  const char* proxyHost;  // nullptr: connect directly
};

// Shown by GoogleTest with a failure; without it the case prints as a dump of its pointers.
void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << "NO_PROXY=\"" << c.noProxy << "\" " << c.target << " -> "
      << (c.proxyHost ? c.proxyHost : "direct");
}

// A test name GoogleTest and CTest accept: the case's number, then its target and exclusion
// list with every run of other characters as one underscore ("*" reads as "any").
std::string routeCaseName(const testing::TestParamInfo<RouteCase>& info) {
  std::string name = std::to_string(info.index);
  auto add = [&name](std::string_view text) {
    for (char ch : text) {
      if (ch == '*') {
        if (name.back() != '_') name += '_';
        name += "any";
      } else if (std::isalnum(static_cast<unsigned char>(ch))) {
        name += ch;
      } else if (name.back() != '_') {
        name += '_';
      }
    }
    if (name.back() == '_') name.pop_back();
  };
  name += '_';
  add(info.param.target);
  if (*info.param.noProxy != '\0') {
    name += "_no_";
    add(info.param.noProxy);
  }
  return name;
}

class ProxyRouteTest : public testing::TestWithParam<RouteCase> {};

TEST_P(ProxyRouteTest, PicksProxyOrDirect) {
  const auto& c = GetParam();
  auto proxy = http::proxyFor(configWith(c.noProxy), url(c.target));
  if (c.proxyHost == nullptr) {
    EXPECT_FALSE(proxy) << "went through " << proxy->toString();
  } else {
    ASSERT_TRUE(proxy) << "went direct";
    EXPECT_EQ(proxy->host, c.proxyHost);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ExclusionList, ProxyRouteTest,
    testing::Values(
        // The scheme picks the proxy; other schemes never use one.
        RouteCase{"", "http://backend1/api", "hproxy"},
        RouteCase{"", "https://backend1/api", "sproxy"}, RouteCase{"", "ftp://backend1/x", nullptr},
        // Never proxied, whatever the list says.
        RouteCase{"", "http://localhost/", nullptr},
        RouteCase{"", "http://LocalHost:8080/", nullptr},
        RouteCase{"", "https://LOCALHOST/", nullptr}, RouteCase{"", "http://127.5.6.7/", nullptr},
        RouteCase{"", "http://[::1]:8080/", nullptr},
        RouteCase{"", "http://[::ffff:127.0.0.1]/", nullptr},
        RouteCase{"", "http://128.0.0.1/", "hproxy"},
        RouteCase{"*", "http://backend1/api", nullptr},
        RouteCase{"*", "https://anything.example/", nullptr},
        // A name matches itself and the names below it, nothing that merely ends like it.
        RouteCase{"backend1", "http://backend1/api", nullptr},
        RouteCase{"backend1", "http://api.backend1/", nullptr},
        RouteCase{"backend1", "http://xbackend1/", "hproxy"},
        RouteCase{"backend1", "http://backend2/", "hproxy"},
        RouteCase{"example.com", "http://a.b.example.com/", nullptr},
        // A leading "." or "*." matches only the names below.
        RouteCase{".example.com", "http://example.com/", "hproxy"},
        RouteCase{".example.com", "http://a.example.com/", nullptr},
        RouteCase{"*.example.com", "http://example.com/", "hproxy"},
        RouteCase{"*.example.com", "http://a.example.com/", nullptr},
        // Hosts are compared without regard to letter case, as written in the URL.
        RouteCase{"backend1", "http://Backend1/api", nullptr},
        RouteCase{".example.com", "http://A.Example.COM/", nullptr},
        RouteCase{"example.com:8080", "http://EXAMPLE.com:8080/", nullptr},
        RouteCase{"example.com:8080", "http://EXAMPLE.com/", "hproxy"},
        // Entries are trimmed, lowered and empty ones skipped.
        RouteCase{" Backend1 , ,BACKEND2 ", "http://backend2/", nullptr},
        RouteCase{" Backend1 , ,BACKEND2 ", "http://backend3/", "hproxy"},
        // A port in the entry must match the target's, the scheme's default counting.
        RouteCase{"example.com:8080", "http://example.com:8080/", nullptr},
        RouteCase{"example.com:8080", "http://example.com/", "hproxy"},
        RouteCase{"example.com:80", "http://example.com/", nullptr},
        RouteCase{"example.com:80", "https://example.com/", "sproxy"},
        RouteCase{"example.com:443", "https://example.com/", nullptr},
        RouteCase{".example.com:8080", "http://a.example.com:8080/", nullptr},
        // Addresses, with and without a port; IPv6 compared as addresses, not as text.
        RouteCase{"192.168.1.1", "http://192.168.1.1:8080/", nullptr},
        RouteCase{"192.168.1.1:8080", "http://192.168.1.1:8080/", nullptr},
        RouteCase{"192.168.1.1:8080", "http://192.168.1.1/", "hproxy"},
        RouteCase{"2001:db8::1", "http://[2001:db8:0:0::1]/", nullptr},
        RouteCase{"[2001:db8::1]:8080", "http://[2001:db8::1]:8080/", nullptr},
        RouteCase{"[2001:db8::1]:8080", "http://[2001:db8::1]/", "hproxy"},
        // An address entry is not a name suffix.
        RouteCase{"1.2.3.4", "http://5.1.2.3.4/", "hproxy"},
        // Address blocks contain addresses only, on any port.
        RouteCase{"10.0.0.0/8", "http://10.1.2.3:8080/", nullptr},
        RouteCase{"10.0.0.0/8", "http://11.0.0.1/", "hproxy"},
        RouteCase{"10.0.0.0/8", "http://10.example/", "hproxy"},
        RouteCase{"192.168.0.0/23", "http://192.168.1.255/", nullptr},
        RouteCase{"192.168.0.0/23", "http://192.168.2.0/", "hproxy"},
        RouteCase{"2001:db8::/32", "http://[2001:db8:ffff::1]/", nullptr},
        RouteCase{"2001:db8::/32", "http://[2001:db9::1]/", "hproxy"},
        RouteCase{"0.0.0.0/0", "http://8.8.8.8/", nullptr},
        // Entries that cannot match anything are skipped, not taken as names.
        RouteCase{"10.0.0.0/33,backend1", "http://10.0.0.1/", "hproxy"},
        RouteCase{"10.0.0.0/33,backend1", "http://backend1/", nullptr},
        RouteCase{"example.com:http", "http://example.com/", "hproxy"}),
    routeCaseName);

TEST(ProxyEnvTest, UpperCaseWinsUnlessEmpty) {
  auto both = envFrom({{"HTTP_PROXY", "upper"},
                       {"http_proxy", "lower"},
                       {"HTTPS_PROXY", "s-upper"},
                       {"https_proxy", "s-lower"},
                       {"NO_PROXY", "n-upper"},
                       {"no_proxy", "n-lower"},
                       {"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(both.httpProxy, "upper");
  EXPECT_EQ(both.httpsProxy, "s-upper");
  EXPECT_EQ(both.noProxy, "n-upper");
  EXPECT_EQ(both.requestMethod, "GET");

  auto emptyUpper = envFrom({{"HTTP_PROXY", ""},
                             {"http_proxy", "lower"},
                             {"HTTPS_PROXY", ""},
                             {"https_proxy", "s-lower"},
                             {"NO_PROXY", ""},
                             {"no_proxy", "n-lower"}});
  EXPECT_EQ(emptyUpper.httpProxy, "lower");
  EXPECT_EQ(emptyUpper.httpsProxy, "s-lower");
  EXPECT_EQ(emptyUpper.noProxy, "n-lower");
  EXPECT_EQ(emptyUpper.requestMethod, "");

  auto none = envFrom({});
  EXPECT_EQ(none.httpProxy, "");
  EXPECT_EQ(none.noProxy, "");
}

TEST(ProxyEnvTest, ProcessSettingsAreReadOnce) {
  const ProxyConfig& first = http::processProxyConfig();
  bool hadProxy = first.httpProxy.has_value();
  const char* old = std::getenv("HTTP_PROXY");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HTTP_PROXY", hadProxy ? "" : "http://changed.example:1", 1);
  const ProxyConfig& second = http::processProxyConfig();
  if (saved) {
    ::setenv("HTTP_PROXY", saved->c_str(), 1);
  } else {
    ::unsetenv("HTTP_PROXY");
  }
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.httpProxy.has_value(), hadProxy);
}

TEST(ProxyValueTest, ParsesAsWrittenOrWithHttpInFront) {
  struct Case {
    const char* value;
    const char* want;  // nullptr: ignored
  };
  for (const auto& c : std::initializer_list<Case>{
           {"http://proxy:3128", "http://proxy:3128"},
           {"socks5h://user:pw@proxy:1080", "socks5h://user:pw@proxy:1080"},
           {"HTTP://Proxy:3128/", "http://Proxy:3128/"},
           // Without a scheme the host reads as a scheme, or the parse fails outright.
           {"proxy:3128", "http://proxy:3128"},
           {"proxy", "http://proxy"},
           {"127.0.0.1:3128", "http://127.0.0.1:3128"},
           {"user:pw@proxy:3128", "http://user:pw@proxy:3128"},
           {"[::1]:3128", "http://[::1]:3128"},
           // Neither way gives a URL with a host.
           {"proxy%zz", nullptr},
           {"/only/a/path", nullptr},
       }) {
    auto got = http::parseProxyValue(c.value);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.value << " gave " << got->toString();
    } else {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(got->toString(), c.want) << c.value;
    }
  }
}

TEST(ProxyValueTest, UnparsableValueMeansDirect) {
  auto config = http::makeProxyConfig(ProxyEnv{"proxy%zz", "", "", ""});
  EXPECT_FALSE(config.httpProxy);
  EXPECT_FALSE(http::proxyFor(config, url("http://backend1/api")));
  EXPECT_TRUE(http::checkProxy(config, url("http://backend1/api")));
}

TEST(ProxyValueTest, UnsupportedSchemeFailsWithoutPassword) {
  for (const auto& [value, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"ftp://u:secret@proxy:21",
            "unsupported proxy scheme \"ftp\" in proxy URL \"ftp://u:xxxxx@proxy:21\""},
           {"socks4://proxy",
            "unsupported proxy scheme \"socks4\" in proxy URL \"socks4://proxy\""},
       }) {
    auto config = http::makeProxyConfig(ProxyEnv{value, "", "backend2", ""});
    auto checked = http::checkProxy(config, url("http://backend1/api"));
    ASSERT_FALSE(checked) << value;
    EXPECT_EQ(checked.error().text, want);
    // Hosts that would not use the proxy are not stopped by it.
    EXPECT_TRUE(http::checkProxy(config, url("http://backend2/api"))) << value;
    EXPECT_TRUE(http::checkProxy(config, url("http://localhost/api"))) << value;
  }
  for (const char* spoken : {"http://proxy:3128", "socks5://proxy", "socks5h://proxy"}) {
    EXPECT_TRUE(http::checkProxy(http::makeProxyConfig(ProxyEnv{spoken, "", "", ""}),
                                 url("http://backend1/api")))
        << spoken;
  }
}

TEST(ProxyCgiTest, RefusesEveryPlainHttpTarget) {
  constexpr std::string_view kRefusal = "refusing to use HTTP_PROXY value in CGI environment";
  auto cgi = http::makeProxyConfig(envFrom(
      {{"http_proxy", "http://proxy:3128"}, {"NO_PROXY", "backend2"}, {"REQUEST_METHOD", "POST"}}));
  for (const char* target : {"http://backend1/api", "http://backend2/api", "http://localhost/",
                             "http://127.0.0.1:8080/"}) {
    auto checked = http::checkProxy(cgi, url(target));
    ASSERT_FALSE(checked) << target;
    const std::string& failure = checked.error().text;
    EXPECT_TRUE(failure.starts_with(kRefusal)) << failure;
    EXPECT_EQ(failure.find("proxy:3128"), std::string::npos) << failure;
  }
  EXPECT_TRUE(http::checkProxy(cgi, url("https://backend1/api")));

  // Even a value that would be ignored counts: in a CGI program it may come from the caller.
  auto unparsable =
      http::makeProxyConfig(envFrom({{"HTTP_PROXY", "proxy%zz"}, {"REQUEST_METHOD", "GET"}}));
  EXPECT_FALSE(http::checkProxy(unparsable, url("http://backend1/api")));

  for (const auto& vars : std::initializer_list<std::map<std::string, std::string>>{
           {{"HTTP_PROXY", "http://proxy:3128"}},
           {{"HTTP_PROXY", "http://proxy:3128"}, {"REQUEST_METHOD", ""}},
           {{"HTTPS_PROXY", "http://proxy:3128"}, {"REQUEST_METHOD", "GET"}},
       }) {
    EXPECT_TRUE(http::checkProxy(http::makeProxyConfig(envFrom(vars)), url("http://backend1/api")));
  }
}

TEST(ProxyAuthorizationTest, BasicOfUserAndPassword) {
  EXPECT_EQ(http::proxyAuthorization(url("http://Aladdin:open%20sesame@proxy:3128")),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(http::proxyAuthorization(url("http://user@proxy")), "Basic dXNlcjo=");
  EXPECT_EQ(http::proxyAuthorization(url("http://:pw@proxy")), "Basic OnB3");
  EXPECT_EQ(http::proxyAuthorization(url("http://proxy:3128")), "");
  EXPECT_EQ(http::proxyAuthorization(url("http://@proxy:3128")), "");
}

TEST(ProxyAuthorizationTest, Base64Vectors) {
  for (const auto& [in, out] : std::initializer_list<std::pair<std::string, std::string>>{
           {"", ""},
           {"f", "Zg=="},
           {"fo", "Zm8="},
           {"foo", "Zm9v"},
           {"foob", "Zm9vYg=="},
           {"fooba", "Zm9vYmE="},
           {"foobar", "Zm9vYmFy"},
           {"\xff\xfe", "//4="},
           {std::string("\0\0\0", 3), "AAAA"}}) {
    EXPECT_EQ(http::base64Encode(in), out) << in;
  }
}

TEST(ProxyWireTest, AbsoluteTargetAndKeys) {
  EXPECT_EQ(http::absoluteRequestTarget(url("http://u:p@backend1/api?q=1#frag")),
            "http://backend1/api?q=1");
  EXPECT_EQ(http::absoluteRequestTarget(url("http://backend1:8080")), "http://backend1:8080/");
  EXPECT_EQ(http::absoluteRequestTarget(url("http://[::1]:81/a%20b")), "http://[::1]:81/a%20b");
  // The request target names the host as written; the key takes it in lower case.
  EXPECT_EQ(http::absoluteRequestTarget(url("http://Backend1/api")), "http://Backend1/api");
  EXPECT_EQ(http::proxyKey(url("http://u@Proxy.Example:3128")), "http://u@proxy.example:3128");
  EXPECT_EQ(http::proxyKey(url("http://[::1]:3128")), "http://[::1]:3128");

  EXPECT_EQ(http::proxyPort(url("http://p")), "80");
  EXPECT_EQ(http::proxyPort(url("socks5://p")), "1080");
  EXPECT_EQ(http::proxyPort(url("socks5h://p:9050")), "9050");
  EXPECT_EQ(http::proxyKey(url("http://u:secret@p")), "http://u@p:80");
  EXPECT_NE(http::proxyKey(url("socks5://p:1080")), http::proxyKey(url("socks5h://p:1080")));
  EXPECT_EQ(http::proxyKey(std::nullopt), "");
}

}  // namespace
