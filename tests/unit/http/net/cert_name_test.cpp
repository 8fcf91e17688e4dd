// The host check of a server certificate: DNS names with letter case, trailing dots and
// wildcards, IP literals of both families, and the texts that say why a certificate fails.
#include "http/net/cert_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::CertNames;

struct NameCase {
  const char* pattern;
  const char* host;
  bool matches;
};

TEST(CertNameMatches, Table) {
  const NameCase cases[] = {
      {"a.example", "a.example", true},
      {"A.Example", "a.EXAMPLE", true},
      {"a.example", "b.example", false},
      {"a.example", "x.a.example", false},
      {"a.example.", "a.example", true},
      {"a.example", "a.example.", true},
      {"a.example", "a.example..", false},
      {"", "", false},
      {"a..example", "a..example", false},
      {".a.example", ".a.example", false},
      // Wildcards: one whole left-most label, never empty, never more than one label.
      {"*.b.example", "a.b.example", true},
      {"*.b.example", "A.B.Example.", true},
      {"*.b.example", "b.example", false},
      {"*.b.example", "x.a.b.example", false},
      {"*.b.example", ".b.example", false},
      {"*.example", "a.example", false},  // a wildcard over a whole top-level domain
      {"*", "example", false},
      {"*.", "a.", false},
      // A "*" anywhere else, or inside a label, matches nothing but the same text, which is no
      // name at all either.
      {"f*.example", "foo.example", false},
      {"*o.example", "foo.example", false},
      {"a.*.example", "a.b.example", false},
      {"*.*.example", "a.b.example", false},
      {"xn--*.example", "xn--bcher-kva.example", false},
      {"*.xn--bcher-kva.example", "a.xn--bcher-kva.example", true},
      {"xn--bcher-kva.example", "XN--BCHER-KVA.example", true},
      {"*.b.example", "*.b.example", false},  // a host with a "*" is no name
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::certNameMatches(c.pattern, c.host), c.matches) << c.pattern << " vs " << c.host;
}

http::Address addr(const char* text) { return *http::parseAddress(text); }

struct CheckCase {
  CertNames names;
  const char* host;
  const char* failure;  // nullptr: the certificate covers the host
};

TEST(CheckCertName, Table) {
  const CertNames mixed{{"a.example", "*.b.example"}, {addr("127.0.0.1"), addr("2001:db8::1")}};
  const CheckCase cases[] = {
      {mixed, "a.example", nullptr},
      {mixed, "x.b.example", nullptr},
      {mixed, "127.0.0.1", nullptr},
      {mixed, "2001:db8::1", nullptr},
      {mixed, "2001:DB8:0:0:0:0:0:1", nullptr},
      {mixed, "::ffff:127.0.0.1", nullptr},
      {mixed, "c.example",
       "x509: certificate is valid for a.example, *.b.example, 127.0.0.1, 2001:db8::1, not "
       "c.example"},
      {mixed, "127.0.0.2",
       "x509: certificate is valid for a.example, *.b.example, 127.0.0.1, 2001:db8::1, not "
       "127.0.0.2"},
      // An address is never matched by a DNS name, even one that spells it.
      {CertNames{{"127.0.0.1", "*.0.0.1"}, {}}, "127.0.0.1",
       "x509: certificate is valid for 127.0.0.1, *.0.0.1, not 127.0.0.1"},
      {CertNames{}, "a.example",
       "x509: certificate is valid for no host (it has no subject alternative names), not "
       "a.example"},
  };
  for (const auto& c : cases) {
    auto got = http::checkCertName(c.names, c.host);
    if (!c.failure) {
      EXPECT_TRUE(got) << c.host << ": " << (got ? "" : got.error().text);
    } else {
      EXPECT_EQ(got ? "(matched)" : got.error().text, c.failure) << c.host;
    }
  }
}

}  // namespace
