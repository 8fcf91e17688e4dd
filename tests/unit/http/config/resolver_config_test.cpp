// Reading nsswitch.conf and resolv.conf: which sources, servers, search list and options,
// and when the direct path must leave every name to getaddrinfo.
#include "http/config/resolver_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using http::HostsSource;
using http::parseResolverConfig;
using http::ResolverConfig;

constexpr HostsSource F = HostsSource::files;
constexpr HostsSource D = HostsSource::dns;

TEST(ResolverConfigTest, HostsLineSources) {
  struct Case {
    std::optional<std::string> nsswitch;
    std::vector<HostsSource> sources;
    bool direct;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, {F, D}, true},
           {"passwd: files\n", {F, D}, true},
           {"hosts:\n", {F, D}, true},
           {"hosts: files dns\n", {F, D}, true},
           {"hosts:\tdns   files # comment mdns\n", {D, F}, true},
           {"# hosts: mdns\nhosts: dns\n", {D}, true},
           {"hosts: files\nhosts: dns\n", {F}, true},
           {"hosts: files mdns4_minimal [NOTFOUND=return] dns\n", {F, D}, false},
           {"hosts: files myhostname dns\n", {F, D}, false},
           {"hosts: files [!UNAVAIL=return] dns\n", {F, D}, false},
       }) {
    ResolverConfig r = parseResolverConfig(c.nsswitch, "", false, "");
    EXPECT_EQ(r.sources, c.sources) << c.nsswitch.value_or("<missing>");
    EXPECT_EQ(r.direct, c.direct) << c.nsswitch.value_or("<missing>");
  }
}

TEST(ResolverConfigTest, ResolvConfSettings) {
  ResolverConfig r = parseResolverConfig(std::nullopt,
                                         "; comment\n# nameserver 10.0.0.9\n"
                                         "nameserver 127.0.0.53\nnameserver ::1\r\n"
                                         "domain first.example\nsearch a.example b.example\n"
                                         "sortlist 130.155.160.0\n"
                                         "options ndots:3 timeout:2 attempts:4 rotate\n",
                                         false, "host.example");
  EXPECT_TRUE(r.direct);
  EXPECT_EQ(r.nameservers, (std::vector<std::string>{"127.0.0.53", "::1"}));
  EXPECT_EQ(r.search, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(r.ndots, 3);
  EXPECT_EQ(r.timeoutSeconds, 2);
  EXPECT_EQ(r.attempts, 4);
  EXPECT_TRUE(r.rotate);

  // Defaults, and the host's own domain as search list when the file names none.
  ResolverConfig d = parseResolverConfig(std::nullopt, std::nullopt, false, "host.example");
  EXPECT_TRUE(d.nameservers.empty());
  EXPECT_EQ(d.search, (std::vector<std::string>{"host.example"}));
  EXPECT_EQ(d.ndots, 1);
  EXPECT_EQ(d.timeoutSeconds, 5);
  EXPECT_EQ(d.attempts, 2);
  EXPECT_FALSE(d.rotate);

  // The later of "domain" and "search" wins.
  EXPECT_EQ(parseResolverConfig(std::nullopt, "search a b\ndomain c\n", false, "x").search,
            (std::vector<std::string>{"c"}));
}

TEST(ResolverConfigTest, OptionBoundsAsTheCLibrary) {
  ResolverConfig r =
      parseResolverConfig(std::nullopt, "options ndots:99 timeout:99 attempts:99\n", false, "");
  EXPECT_EQ(r.ndots, 15);
  EXPECT_EQ(r.timeoutSeconds, 30);
  EXPECT_EQ(r.attempts, 5);
  ResolverConfig z =
      parseResolverConfig(std::nullopt, "options ndots:0 timeout:0 attempts:x\n", false, "");
  EXPECT_EQ(z.ndots, 0);
  EXPECT_EQ(z.timeoutSeconds, 1);
  EXPECT_EQ(z.attempts, 1);
}

TEST(ResolverConfigTest, WhatSendsEveryNameToGetaddrinfo) {
  for (const char* options : {"options edns0\n", "options timeout:1 single-request\n",
                              "options inet6\n", "options use-vc\n"}) {
    EXPECT_FALSE(parseResolverConfig(std::nullopt, options, false, "").direct) << options;
  }
  EXPECT_FALSE(parseResolverConfig(std::nullopt, "nameserver 127.0.0.1\n", true, "").direct);
  EXPECT_TRUE(
      parseResolverConfig("hosts: files dns\n", "nameserver 127.0.0.1\n", false, "").direct);
}

}  // namespace
