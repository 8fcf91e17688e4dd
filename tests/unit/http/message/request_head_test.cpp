/*
 * Checks how an outgoing request head is put together for HTTP/1.1 and for HTTP/2, and the small
 * decisions that feed it: the body framing, the cleaning of values and the flags read from the
 * caller's headers. An OutgoingHead combines the caller's header map with what a single hop
 * changes, such as a referer or dropped credentials. The head can be written straight from the map
 * or from an OutgoingFields made once and reused, and both ways must give the same bytes. The
 * HTTP/2 test starts from the same OutgoingHead but expects a list of name and value pairs.
 */
#include "http/message/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using http::HeaderMap;
using http::OutgoingHead;
using http::RequestFraming;

// Adds pair by pair, so a name listed twice becomes one field with two values in the order given.
HeaderMap fields(std::vector<std::pair<std::string, std::string>> list) {
  HeaderMap h;
  for (auto& [n, v] : list) h.add(n, v);
  return h;
}

// What a hop changes in the head.
struct Changes {
  // Neither none nor raw writes a framing line; zeroLength writes Content-Length: 0 and chunked
  // writes Transfer-Encoding.
  RequestFraming framing = RequestFraming::none;
  // Empty means the hop sets no referer and the request's own is kept. Otherwise it replaces that
  // one and is written at its sorted place among the fields, not at the end.
  const char* referer = "";
  // Leaves out Authorization, Cookie, Cookie2 and Www-Authenticate; other fields such as Accept
  // still go out.
  bool dropCredentials = false;
  bool acceptGzip = false;
  // Written after everything else, even the added Accept-Encoding; empty writes no line.
  const char* proxyAuthorization = "";
};

struct HeadCase {
  const char* name;
  HeaderMap headers;
  Changes changes;
  const char* fieldsWant;  // what follows the request line and Host
};

// Both helpers fill Changes by position, so a member added or moved there must be matched here and
// in the rows that spell out all five values.
Changes framed(RequestFraming f) { return {f, "", false, false, ""}; }
Changes referer(const char* r) { return {RequestFraming::none, r, false, false, ""}; }

TEST(WriteRequestHead, Fields) {
  // Shared by the rows that keep and drop credentials. Accept is in it to show that dropping them
  // leaves an ordinary field in place.
  const HeaderMap credentials = fields({{"Authorization", "Basic x"},
                                        {"Cookie", "a=1"},
                                        {"Cookie2", "b"},
                                        {"Www-Authenticate", "w"},
                                        {"Accept", "*/*"}});
  std::vector<HeadCase> cases = {
      {"default user agent", {}, {}, "User-Agent: fanout/1.1\r\n"},
      {"own user agent kept", fields({{"User-Agent", "curl/8"}}), {}, "User-Agent: curl/8\r\n"},
      {"empty user agent sends none", fields({{"User-Agent", " "}}), {}, ""},
      {"only the first user agent",
       fields({{"User-Agent", "a"}, {"User-Agent", "b"}}),
       {},
       "User-Agent: a\r\n"},
      {"never copied",
       fields({{"Host", "h"},
               {"Content-Length", "3"},
               {"Transfer-Encoding", "chunked"},
               {"Trailer", "X"},
               {"X-A", "1"}}),
       {},
       "User-Agent: fanout/1.1\r\nX-A: 1\r\n"},
      {"sorted, one line per value",
       fields({{"Zz", "1"}, {"Aa", "2"}, {"Zz", "3"}, {"Mm", "4"}}),
       {},
       "User-Agent: fanout/1.1\r\nAa: 2\r\nMm: 4\r\nZz: 1\r\nZz: 3\r\n"},
      {"CR LF become spaces, ends trimmed",
       fields({{"X-A", " \ta\r\nb \r\n"}}),
       {},
       "User-Agent: fanout/1.1\r\nX-A: a  b\r\n"},
      {"zero length",
       {},
       framed(RequestFraming::zeroLength),
       "User-Agent: fanout/1.1\r\nContent-Length: 0\r\n"},
      {"chunked",
       {},
       framed(RequestFraming::chunked),
       "User-Agent: fanout/1.1\r\nTransfer-Encoding: chunked\r\n"},
      {"raw has no framing line", {}, framed(RequestFraming::raw), "User-Agent: fanout/1.1\r\n"},
      {"referer takes its place in order", fields({{"Accept", "a"}, {"X-B", "b"}}),
       referer("http://r/"),
       "User-Agent: fanout/1.1\r\nAccept: a\r\nReferer: http://r/\r\nX-B: b\r\n"},
      {"referer replaces the request's own", fields({{"Referer", "old"}, {"Referrer", "x"}}),
       referer("http://r/"), "User-Agent: fanout/1.1\r\nReferer: http://r/\r\nReferrer: x\r\n"},
      {"referer last", fields({{"Accept", "a"}}), referer("http://r/"),
       "User-Agent: fanout/1.1\r\nAccept: a\r\nReferer: http://r/\r\n"},
      {"own referer kept without a hop's",
       fields({{"Referer", "old"}}),
       {},
       "User-Agent: fanout/1.1\r\nReferer: old\r\n"},
      {"credentials kept",
       credentials,
       {},
       "User-Agent: fanout/1.1\r\nAccept: */*\r\nAuthorization: Basic x\r\nCookie: a=1\r\n"
       "Cookie2: b\r\nWww-Authenticate: w\r\n"},
      {"credentials dropped",
       credentials,
       {RequestFraming::none, "", true, false, ""},
       "User-Agent: fanout/1.1\r\nAccept: */*\r\n"},
      {"gzip asked for",
       {},
       {RequestFraming::none, "", false, true, ""},
       "User-Agent: fanout/1.1\r\nAccept-Encoding: gzip\r\n"},
      {"proxy credentials last",
       fields({{"Zz", "1"}}),
       {RequestFraming::none, "", false, true, "Basic dTpw"},
       "User-Agent: fanout/1.1\r\nZz: 1\r\nAccept-Encoding: gzip\r\n"
       "Proxy-Authorization: Basic dTpw\r\n"},
  };
  for (auto& c : cases) {
    OutgoingHead o;
    o.method = "GET";
    o.target = "/api";
    o.hostPort = "backend1";
    // The head refers to the row's map by pointer; the row outlives both writes below.
    o.headers = &c.headers;
    o.framing = c.changes.framing;
    o.referer = c.changes.referer;
    o.dropCredentials = c.changes.dropCredentials;
    o.acceptGzip = c.changes.acceptGzip;
    o.proxyAuthorization = c.changes.proxyAuthorization;
    // The request line and Host come first whatever the caller's map holds, and an empty line ends
    // the head. A Host field in the map is never copied: the name comes from hostPort.
    const std::string want =
        std::string("GET /api HTTP/1.1\r\nHost: backend1\r\n") + c.fieldsWant + "\r\n";
    // First pass, with no prepared fields set: the lines come directly from the header map.
    EXPECT_EQ(http::writeRequestHead(o), want) << c.name;
    // The lines made once for several requests give the same head, whatever the hop changes.
    const http::OutgoingFields made(c.headers);
    // The prepared lines were built from the headers alone, so the referer, framing, dropped
    // credentials and gzip must still be applied from the head while writing. Otherwise a set of
    // lines shared between hops would carry one hop's changes into another.
    o.fields = &made;
    EXPECT_EQ(http::writeRequestHead(o), want) << c.name << ", fields made once";
  }
}

// The value alone is kInlineBytes long; its name, separator and line end add 10 bytes more, so the
// lines cannot fit in the inline room whatever its size. The result must still match the head
// written without prepared fields, and the user agent line must stay readable on its own.
TEST(OutgoingFields, LinesPastTheInlineRoom) {
  const HeaderMap h = fields(
      {{"User-Agent", "u"}, {"X-Long", std::string(http::OutgoingFields::kInlineBytes, 'a')}});
  const http::OutgoingFields made(h);
  OutgoingHead o;
  o.method = "GET";
  o.target = "/";
  o.hostPort = "h";
  o.headers = &h;
  const std::string each = http::writeRequestHead(o);
  o.fields = &made;
  EXPECT_EQ(http::writeRequestHead(o), each);
  EXPECT_EQ(made.userAgentLine(), "User-Agent: u\r\n");
}

// Checks the flags that OutgoingFields works out from the caller's headers when it is made.
TEST(OutgoingFields, WhatTheHeadNeeds) {
  struct {
    const char* name;
    HeaderMap headers;
    // callerCoding is set by a Range or by an Accept-Encoding whose first value is not empty; an
    // empty first value followed by gzip gives false. expectContinue also looks at the first value
    // only, but finds 100-continue anywhere in its comma-separated list and in any case.
    // connectionClose needs the whole token, so "closed" does not count. Either spelling of the
    // idempotency key sets the same flag.
    bool callerCoding, expectContinue, connectionClose, idempotencyKey, referer;
  } cases[] = {
      {"none", {}, false, false, false, false, false},
      {"accept-encoding", fields({{"Accept-Encoding", "br"}}), true, false, false, false, false},
      {"empty first accept-encoding",
       fields({{"Accept-Encoding", ""}, {"Accept-Encoding", "gzip"}}), false, false, false, false,
       false},
      {"range", fields({{"Range", "bytes=0-1"}}), true, false, false, false, false},
      {"expect among tokens", fields({{"Expect", "x, 100-Continue"}}), false, true, false, false,
       false},
      {"expect only in a later value", fields({{"Expect", "x"}, {"Expect", "100-continue"}}), false,
       false, false, false, false},
      {"connection close", fields({{"Connection", "keep-alive, Close"}}), false, false, true, false,
       false},
      {"connection other", fields({{"Connection", "closed"}}), false, false, false, false, false},
      {"idempotency key", fields({{"Idempotency-Key", "1"}}), false, false, false, true, false},
      {"x idempotency key", fields({{"X-Idempotency-Key", "1"}}), false, false, false, true, false},
      {"referer", fields({{"Referer", "http://r/"}}), false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const http::OutgoingFields f(c.headers);
    EXPECT_EQ(f.callerCoding(), c.callerCoding) << c.name;
    EXPECT_EQ(f.expectContinue(), c.expectContinue) << c.name;
    EXPECT_EQ(f.connectionClose(), c.connectionClose) << c.name;
    EXPECT_EQ(f.idempotencyKey(), c.idempotencyKey) << c.name;
    EXPECT_EQ(f.referer(), c.referer) << c.name;
  }
}

// The target is written as given, here in absolute form with its query, and Host is taken from
// hostPort rather than worked out from the target. An empty map still gets the default User-Agent.
TEST(WriteRequestHead, RequestLine) {
  HeaderMap none;
  OutgoingHead o;
  o.method = "DELETE";
  o.target = "http://h:81/a?b";
  o.hostPort = "h:81";
  o.headers = &none;
  EXPECT_EQ(http::writeRequestHead(o),
            "DELETE http://h:81/a?b HTTP/1.1\r\nHost: h:81\r\nUser-Agent: fanout/1.1\r\n\r\n");
}

// A body is sent chunked, except on CONNECT, where the bytes pass raw. Without a body, POST, PUT
// and PATCH state a zero length so that the receiver need not guess, while GET, DELETE and CONNECT
// say nothing.
TEST(RequestFraming, ByMethodAndBody) {
  struct {
    const char* method;
    bool body;
    RequestFraming want;
  } cases[] = {
      {"GET", false, RequestFraming::none},       {"POST", false, RequestFraming::zeroLength},
      {"PUT", false, RequestFraming::zeroLength}, {"PATCH", false, RequestFraming::zeroLength},
      {"DELETE", false, RequestFraming::none},    {"GET", true, RequestFraming::chunked},
      {"POST", true, RequestFraming::chunked},    {"CONNECT", true, RequestFraming::raw},
      {"CONNECT", false, RequestFraming::none},
  };
  for (auto& c : cases)
    EXPECT_EQ(http::requestFraming(c.method, c.body), c.want) << c.method << " " << c.body;
}

// Spaces, tabs, CR and LF go from both ends only; the space inside "a b" stays, and a value made
// up of nothing else becomes empty.
TEST(WireValue, Trims) {
  EXPECT_EQ(http::wireValue(" \t a b \r\n"), "a b");
  EXPECT_EQ(http::wireValue(" \r\n\t"), "");
  EXPECT_EQ(http::wireValue(""), "");
}

}  // namespace

// Checks the HTTP/2 form of the head. Field names must be lower case there and connection-specific
// fields are not allowed, so Connection, Keep-Alive, Proxy-Connection and Upgrade vanish, and Te
// survives only when its value is trailers in any case. The value keeps its spelling and loses its
// outer spaces: " Trailers " becomes "Trailers". The user agent still comes ahead of the sorted
// fields, as on HTTP/1.1.
TEST(H2RequestFields, PseudoHeadersThenLowerCaseFieldsWithoutConnectionSpecificOnes) {
  struct Case {
    const char* name;
    HeaderMap headers;
    RequestFraming framing;
    std::vector<std::pair<std::string, std::string>> want;  // after the pseudo-header fields
  };
  std::vector<Case> cases = {
      {"connection-specific fields left out",
       fields({{"Connection", "close"},
               {"Keep-Alive", "1"},
               {"Proxy-Connection", "x"},
               {"Upgrade", "h2c"},
               {"User-Agent", "ua"}}),
       RequestFraming::none,
       {{"user-agent", "ua"}}},
      {"TE only as trailers",
       fields({{"Te", "gzip"}, {"User-Agent", "ua"}}),
       RequestFraming::none,
       {{"user-agent", "ua"}}},
      {"TE trailers kept",
       fields({{"Te", " Trailers "}, {"User-Agent", "ua"}}),
       RequestFraming::none,
       {{"user-agent", "ua"}, {"te", "Trailers"}}},
      {"a body's framing is the stream's, not a field",
       fields({{"User-Agent", "ua"}}),
       RequestFraming::chunked,
       {{"user-agent", "ua"}}},
      {"an empty POST says its length",
       fields({{"User-Agent", "ua"}}),
       RequestFraming::zeroLength,
       {{"user-agent", "ua"}, {"content-length", "0"}}},
      {"values cleaned as on HTTP/1",
       fields({{"X-A", " a\r\nb "}, {"User-Agent", ""}}),
       RequestFraming::none,
       {{"x-a", "a  b"}}},
  };
  for (auto& c : cases) {
    OutgoingHead h;
    // POST in every row, so the rows differ by framing and not by method: content-length appears
    // only for zeroLength, and a chunked body adds no field at all.
    h.method = "POST";
    h.target = "/api?x";
    h.hostPort = "b:8443";
    h.headers = &c.headers;
    h.framing = c.framing;
    // The scheme is passed separately because the head has no member for it here; the target holds
    // just the path and query.
    auto got = http::h2RequestFields(h, "https");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& f : got) pairs.emplace_back(f.name, f.value);
    // HTTP/2 requires the pseudo-header fields to come before the regular ones. Comparing whole
    // lists in order checks that, and also that nothing extra was sent.
    std::vector<std::pair<std::string, std::string>> want = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "b:8443"}, {":path", "/api?x"}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(pairs, want) << c.name;
  }
}
