#include "http/message/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

using http::cleanPath;
using http::parseUrl;
using http::resolveReference;
using http::Url;

Url mustParse(std::string_view text) {
  auto u = parseUrl(text);
  EXPECT_TRUE(u) << text << ": " << http::urlErrorText(text, u.error);
  return u.url;
}

// A URL put together field by field, as a caller might, with only these fields set.
Url builtUrl(std::string scheme, std::string host, std::string path) {
  Url u;
  u.scheme = std::move(scheme);
  u.host = std::move(host);
  u.path = std::move(path);
  return u;
}

std::string parseError(std::string_view text) {
  auto u = parseUrl(text);
  EXPECT_FALSE(u) << text << " parsed as " << u->toString();
  // A failure leaves no part of the URL behind, and its piece is one of the text.
  EXPECT_EQ(u.url, Url{}) << text;
  if (!u.error.piece.empty()) {
    EXPECT_GE(u.error.piece.data(), text.data()) << text;
    EXPECT_LE(u.error.piece.data() + u.error.piece.size(), text.data() + text.size()) << text;
  }
  return http::urlErrorText(text, u.error);
}

TEST(UrlCleanPath, CanonicalForms) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"///a///b///", "/a/b/"},
      {"/a/./b/../d/", "/a/d/"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/.", "/a/b"},
      {"/a/b/./", "/a/b/"},
      {"/./", "/"},
      {"//", "/"},
      {".", "/"},
      {"..", "/"},
      {"../a/", "/a/"},
      {"/a/b/c/../../d", "/a/d"},
      // Dots inside names and escaped dots are ordinary segment text.
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},
      {"/a/b%20x", "/a/b%20x"},
      {"/a%2Fb//c", "/a%2Fb/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "input " << c.in;
}

TEST(UrlCleanPath, CanonicalPathIsFixedPoint) {
  const std::string_view canonical[] = {"/",        "/a",     "/a/",    "/a/b/c",   "/a/b/",
                                        "/a/.../b", "/%2e/x", "/a b/c", "/a;p=1/b?"};
  for (auto p : canonical) EXPECT_EQ(cleanPath(p), p);
  // Cleaning is idempotent on arbitrary input too.
  const std::string_view messy[] = {"",          "a//b/../",      "/./../x/.", "//a/..//b/./c/..",
                                    "x/y/../..", "/a/b/../../../"};
  for (auto p : messy) {
    std::string once = cleanPath(p);
    EXPECT_EQ(cleanPath(once), once) << "input " << p;
  }
}

struct Parts {
  std::string_view text;
  std::string_view scheme;
  bool hasAuthority;
  bool hasUser;
  std::string_view user;
  bool hasPassword;
  std::string_view password;
  std::string_view host;
  std::string_view port;
  std::string_view path;
  bool hasQuery;
  std::string_view rawQuery;
  std::string_view fragment;
};

TEST(UrlParse, Components) {
  const Parts cases[] = {
      {"http://backend1/api", "http", true, false, "", false, "", "backend1", "", "/api", false, "",
       ""},
      {"HTTP://User:Pa%3Ass@Host.Example:8080/P%20a?Q=1&b#Frag", "http", true, true, "User", true,
       "Pa:ss", "Host.Example", "8080", "/P%20a", true, "Q=1&b", "Frag"},
      {"http://u@h", "http", true, true, "u", false, "", "h", "", "", false, "", ""},
      {"http://:@h:/", "http", true, true, "", true, "", "h", "", "/", false, "", ""},
      {"http://a%40b:c%2Fd@h/", "http", true, true, "a@b", true, "c/d", "h", "", "/", false, "",
       ""},
      {"http://[::1]:80/x", "http", true, false, "", false, "", "[::1]", "80", "/x", false, "", ""},
      {"http://[FE80::1%25Eth0]/", "http", true, false, "", false, "", "[fe80::1%25Eth0]", "", "/",
       false, "", ""},
      {"http://h/?", "http", true, false, "", false, "", "h", "", "/", true, "", ""},
      {"http://h?a=%zz", "http", true, false, "", false, "", "h", "", "", true, "a=%zz", ""},
      {"http:///p", "http", true, false, "", false, "", "", "", "/p", false, "", ""},
      {"http:g", "http", false, false, "", false, "", "", "", "g", false, "", ""},
      {"mailto:a@b", "mailto", false, false, "", false, "", "", "", "a@b", false, "", ""},
      {"s+v-1.x://h", "s+v-1.x", true, false, "", false, "", "h", "", "", false, "", ""},
      // Relative references.
      {"", "", false, false, "", false, "", "", "", "", false, "", ""},
      {"/a b/c?x y", "", false, false, "", false, "", "", "", "/a b/c", true, "x y", ""},
      {"path/x", "", false, false, "", false, "", "", "", "path/x", false, "", ""},
      {"//Other:81/p", "", true, false, "", false, "", "Other", "81", "/p", false, "", ""},
      {"///p", "", false, false, "", false, "", "", "", "///p", false, "", ""},
      {"?q", "", false, false, "", false, "", "", "", "", true, "q", ""},
      {"#f", "", false, false, "", false, "", "", "", "", false, "", "f"},
      {"../x", "", false, false, "", false, "", "", "", "../x", false, "", ""},
      {"./a:b", "", false, false, "", false, "", "", "", "./a:b", false, "", ""},
      {"a_b/c:d", "", false, false, "", false, "", "", "", "a_b/c:d", false, "", ""},
      {"x?a:b", "", false, false, "", false, "", "", "", "x", true, "a:b", ""},
      {"#a:b?c", "", false, false, "", false, "", "", "", "", false, "", "a:b?c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Url u = mustParse(c.text);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.hasAuthority, c.hasAuthority);
    EXPECT_EQ(u.hasUser, c.hasUser);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.hasPassword, c.hasPassword);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.hasQuery, c.hasQuery);
    EXPECT_EQ(u.rawQuery, c.rawQuery);
    EXPECT_EQ(u.fragment, c.fragment);
  }
}

TEST(UrlParse, Errors) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"h%zz://x", R"(parse "h%zz://x": invalid URL escape "%zz")"},
      {"http://h/a%2", R"(parse "http://h/a%2": invalid URL escape "%2")"},
      {"/a%", R"(parse "/a%": invalid URL escape "%")"},
      {"http://h/#%g1", R"(parse "http://h/#%g1": invalid URL escape "%g1")"},
      {"http://u%x@h/", R"(parse "http://u%x@h/": invalid URL escape "%x@")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"//a<b", R"(parse "//a<b": invalid character "<" in host name)"},
      {"http://[::1 ]/", R"(parse "http://[::1 ]/": invalid character " " in host name)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://h:80:81/", R"(parse "http://h:80:81/": invalid port ":80:81" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://a b@h/", R"(parse "http://a b@h/": invalid userinfo)"},
      {"http://h/\x7f", "parse \"http://h/\\x7f\": invalid control character in URL"},
      {"/a\nb", "parse \"/a\\nb\": invalid control character in URL"},
      {"#\x01", "parse \"#\\x01\": invalid control character in URL"},
      {":", R"(parse ":": missing protocol scheme)"},
      {"://h/", R"(parse "://h/": missing protocol scheme)"},
      {"a b:c", R"(parse "a b:c": first path segment in URL cannot contain colon)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"a_b:c/d", R"(parse "a_b:c/d": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.error);
}

TEST(UrlParse, ErrorQuotesWholeInput) {
  // The fragment is part of the quoted text; quotes, backslashes, tabs, bad UTF-8 and C1
  // controls are escaped, printable UTF-8 is not.
  EXPECT_EQ(parseError("a\"\\\t\xff\xc3\xa9#f"),
            R"(parse "a\"\\\t\xffé#f": invalid control character in URL)");
  EXPECT_EQ(parseError("\xc2\x85:x#y"),
            R"(parse "\u0085:x#y": first path segment in URL cannot contain colon)");
  EXPECT_EQ(parseError("\xe0\x80\x80:x"),  // overlong form
            R"(parse "\xe0\x80\x80:x": first path segment in URL cannot contain colon)");
}

TEST(UrlResolve, Rfc3986Examples) {
  const Url base = mustParse("http://a/b/c/d;p?q");
  struct Case {
    std::string_view ref, result;
  };
  const Case cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveReference(base, mustParse(c.ref)).toString(), c.result) << "ref " << c.ref;
  }
}

TEST(UrlResolve, AuthorityAndQueryHandling) {
  const Url base = mustParse("https://u:p@a:444/b/c?q#frag");
  struct Case {
    std::string_view ref, result;
  };
  const Case cases[] = {
      // A new authority drops the base's user info and port but keeps its scheme.
      {"//h2/p/../x", "https://h2/x"},
      // The scheme is lowered, the host kept as written.
      {"HTTP://H3", "http://H3"},
      // Same authority; the fragment of the base never survives.
      {"", "https://u:p@a:444/b/c?q"},
      {"?", "https://u:p@a:444/b/c?"},
      {"d?", "https://u:p@a:444/b/d?"},
      {"/x y?a b", "https://u:p@a:444/x%20y?a b"},
      {"///x", "https://u:p@a:444///x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveReference(base, mustParse(c.ref)).toString(), c.result) << "ref " << c.ref;
  }
  // An authority with an empty path merges against "/".
  EXPECT_EQ(resolveReference(mustParse("http://a"), mustParse("g")).path, "/g");
}

TEST(UrlMethods, HostnameAndPorts) {
  struct Case {
    std::string_view text, hostname, portOrDefault, hostPort, hostKey;
  };
  const Case cases[] = {
      // A name keeps its letter case but for the key.
      {"http://Backend1/api", "Backend1", "80", "Backend1", "backend1"},
      {"https://h/", "h", "443", "h", "h"},
      {"https://h:8443/", "h", "8443", "h:8443", "h"},
      {"http://h:/", "h", "80", "h", "h"},
      {"ftp://h/", "h", "", "h", "h"},
      {"http://[::1]:81/", "::1", "81", "[::1]:81", "::1"},
      // An IPv6 address is lowered; its zone, an interface name, is not.
      {"http://[FE80::1%25Eth0]/", "fe80::1%Eth0", "80", "[fe80::1%25Eth0]", "fe80::1%Eth0"},
      {"http://A%2Db/", "A-b", "80", "A%2Db", "a-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Url u = mustParse(c.text);
    EXPECT_EQ(u.hostname(), c.hostname);
    EXPECT_EQ(u.portOrDefault(), c.portOrDefault);
    EXPECT_EQ(u.hostPort(), c.hostPort);
    EXPECT_EQ(u.hostKey(), c.hostKey);
  }
}

TEST(UrlMethods, RequestTarget) {
  struct Case {
    std::string_view text, target;
  };
  const Case cases[] = {
      {"http://h", "/"},
      {"http://h?x=1", "/?x=1"},
      {"http://h/api", "/api"},
      {"http://h/a%20b;p?q=%41#f", "/a%20b;p?q=%41"},
      {"http://h/p?", "/p?"},
      // Bytes a lenient Location may carry are escaped; the query is left as written.
      {"/a b/\xc3\xa9\"", "/a%20b/%C3%A9%22"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustParse(c.text).requestTarget(), c.target) << c.text;
}

TEST(UrlMethods, TextForms) {
  struct Case {
    std::string_view text, full, redacted;
  };
  const Case cases[] = {
      {"http://backend1/api", "http://backend1/api", "http://backend1/api"},
      {"HTTP://U:Secret@H:81/p?q#f", "http://U:Secret@H:81/p?q#f", "http://U:xxxxx@H:81/p?q#f"},
      {"http://u:@h/", "http://u:@h/", "http://u:xxxxx@h/"},
      {"http://u@h/", "http://u@h/", "http://u@h/"},
      // Decoded user info is escaped again where the authority needs it.
      {"http://a%40b%3Ac:p%3A%2F%20w@h/", "http://a%40b%3Ac:p:%2F%20w@h/",
       "http://a%40b%3Ac:xxxxx@h/"},
      {"http://h/a b#c d", "http://h/a%20b#c%20d", "http://h/a%20b#c%20d"},
      {"http://[::1]:80", "http://[::1]:80", "http://[::1]:80"},
      {"mailto:x@y", "mailto:x@y", "mailto:x@y"},
      {"//h/p", "//h/p", "//h/p"},
      {"../x?y", "../x?y", "../x?y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Url u = mustParse(c.text);
    EXPECT_EQ(u.toString(), c.full);
    EXPECT_EQ(u.redacted(), c.redacted);
    // The text form reads back as the same URL.
    EXPECT_EQ(mustParse(u.toString()).toString(), c.full);
  }
}

TEST(UrlMethods, TextFormOfBuiltUrlsStaysUnambiguous) {
  const Url byHand = builtUrl("http", "h", "api");  // host set without hasAuthority
  EXPECT_EQ(byHand.toString(), "http://h/api");

  const Url slashes = builtUrl("http", "", "//x");
  EXPECT_EQ(slashes.toString(), "http:/.//x");
  EXPECT_EQ(mustParse(slashes.toString()).host, "");

  const Url colon = builtUrl("", "", "a:b");
  EXPECT_EQ(colon.toString(), "./a:b");
  EXPECT_EQ(mustParse(colon.toString()).scheme, "");
}

}  // namespace
