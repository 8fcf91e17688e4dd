/*
 * Checks the parsing of HTTP heads: finding where a head ends in a buffer, then turning a request
 * or response head into its struct or an error. findHeadEnd() gives the offset just past the empty
 * line, and the parsers are given heads that include that line. Most tests walk a table of heads
 * and expected outcomes, with a fresh struct for each parsed head. Small helpers turn header maps
 * and errors into text, so that a mismatch is readable. One test measures live heap bytes instead,
 * to bound what a parsed head keeps.
 */
#include "http/message/head_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/unit/live_bytes.h"

namespace {

using http::BodyFraming;
using http::HeadError;
using http::TargetForm;

// What findHeadEnd() returns while the buffer holds no complete head.
constexpr size_t npos = std::string_view::npos;

// Writes one line per name with its values joined by "|", for example "A: 1|3". Names appear as
// stored and in the map's own order, so comparing this text also checks capitalisation and
// sorting.
std::string dump(const http::HeaderMap& h) {
  std::string out;
  for (const auto& f : h) {
    out.append(f.name).append(":");
    for (size_t i = 0; i < f.values.size(); ++i) out.append(i ? "|" : " ").append(f.values[i]);
    out += "\n";
  }
  return out;
}

// Copies the values into strings, so that they can be compared with a plain vector and printed on
// failure.
std::vector<std::string> values(const http::HeaderMap& h, std::string_view name) {
  auto v = h.values(name);
  return {v.begin(), v.end()};
}

// The switch has no default label, so a compiler can warn when a new enumerator lacks a case. "?"
// is left for values outside the enum.
const char* errorName(HeadError e) {
  switch (e) {
    case HeadError::none:
      return "none";
    case HeadError::tooLarge:
      return "tooLarge";
    case HeadError::unsupportedTE:
      return "unsupportedTE";
    case HeadError::unsupportedVersion:
      return "unsupportedVersion";
    case HeadError::missingHost:
      return "missingHost";
    case HeadError::malformedHost:
      return "malformedHost";
    case HeadError::invalidHeaderName:
      return "invalidHeaderName";
    case HeadError::malformed:
      return "malformed";
  }
  return "?";
}

TEST(FindHeadEnd, EndsAtFirstEmptyLine) {
  struct Case {
    std::string_view buf;
    // Offset just past the empty line, which is also where a body would start. In the first row
    // that is 14 + 2 for the request line, 7 + 2 for the Host line and 2 for the empty line: 27.
    size_t want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27},
      {"GET / HTTP/1.1\nHost: x\n\n", 24},
      {"GET / HTTP/1.1\r\n\nrest", 17},
      {"GET / HTTP/1.1\n\r\nrest", 17},
      {"GET / HTTP/1.1\r\n\r\nbody\r\n\r\n", 18},
      {"\r\n", 2},  // an empty first line ends the head (and makes it malformed)
      {"\n", 1},
      {"", npos},
      {"GET / HTTP/1.1\r\nHost: x\r\n", npos},
      {"GET / HTTP/1.1\r\n\r", npos},
      {"GET / HTTP/1.1\r\r\n", npos},      // a bare CR does not end a line
      {"GET / HTTP/1.1\r\n\r\r\n", npos},  // so "\r\r\n" is not an empty line
      {"GET / HTTP/1.1\r\nX: \r\n", npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::findHeadEnd(c.buf), c.want) << testing::PrintToString(std::string(c.buf));
    // Arriving one byte at a time gives the same end.
    size_t got = npos;
    // The second argument is how many bytes earlier calls have already looked at, here all but the
    // newest one. The loop stops at the first end found, so later bytes cannot change the answer.
    for (size_t n = 1; n <= c.buf.size() && got == npos; ++n) {
      got = http::findHeadEnd(c.buf.substr(0, n), n - 1);
    }
    EXPECT_EQ(got, c.want) << "bytewise " << testing::PrintToString(std::string(c.buf));
  }
}

TEST(FindHeadEnd, ResumingDoesNotRescan) {
  // An end before `from` would have been reported by the previous call, so the function must
  // not look back further than the three bytes a terminator can span.
  std::string buf = "\n\nxxxxxxxx";
  // The buffer begins with an empty line, but the scan resumes at 10 and may look back only to 7,
  // so that old end stays unseen.
  EXPECT_EQ(http::findHeadEnd(buf, buf.size()), npos);
  buf = "ab\r\n\r\n";
  EXPECT_EQ(http::findHeadEnd(buf, 3), 6u);  // "\r\n" seen, then "\r\n" arrives
  // Only the final LF is new here. Three bytes back from 5 is index 2, where the CR LF CR LF
  // begins, so the end is still recognised.
  EXPECT_EQ(http::findHeadEnd(buf, 5), 6u);
  // A start beyond the buffer is allowed and finds nothing.
  EXPECT_EQ(http::findHeadEnd(buf, 100), npos);
}

// Several neighbouring rows differ in one detail that decides the error. A version is one digit, a
// dot and one digit: "HTTP/1.10" is malformed, while "HTTP/2.0" is well formed but unsupported,
// unless the line is exactly "PRI * HTTP/2.0". A blank inside or after a field name gives
// invalidHeaderName; other bad bytes in a name, or no name at all, give malformed. A CONNECT
// target that is not a path needs both a host and a port.
TEST(ParseRequestHead, Errors) {
  struct Case {
    std::string_view head;
    // For Host, the HTTP version matters only when the field is absent: 1.0 may omit it, 1.1 may
    // not, even if the target names a host. Two Host fields are malformed in either version, also
    // when they are equal, and an empty value is accepted. CONNECT is let off the missing field
    // too, as its rows without Host show.
    HeadError want;
  };
  // Where a head has several faults, the first listed kind wins: the request line (syntax,
  // then version support), the field lines in order, the Host rules (missing, then repeated,
  // then bad bytes), Content-Length, Transfer-Encoding.
  const Case cases[] = {
      // Request line.
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::none},
      {"\r\n", HeadError::malformed},
      {"GET /\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\r\nHost: x\r\n\r\n", HeadError::malformed},
      {" / HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"G@T / HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.10\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/11\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET / http/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.x\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", HeadError::unsupportedVersion},
      {"GET / HTTP/0.9\r\nHost: x\r\n\r\n", HeadError::unsupportedVersion},
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", HeadError::none},
      {"PRI * HTTP/2.0\r\n\r\n", HeadError::none},
      {"PRI / HTTP/2.0\r\n\r\n", HeadError::unsupportedVersion},
      {"GET * HTTP/2.0\r\n\r\n", HeadError::unsupportedVersion},
      {"GET /%zz HTTP/2.0\r\n\r\n", HeadError::malformed},  // syntax before version support
      {"GET / HTTP/2.0\r\nBad Name: x\r\n\r\n", HeadError::unsupportedVersion},
      // Targets.
      {"GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET /a?b=%2 HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET /a%2F?b=%41 HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::none},
      {"GET example.com HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET example.com:80 HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET ftp:/x HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET 1http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET http://[::1/ HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET http://h:8x/ HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET http://h/%g0 HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"GET http://h\"/ HTTP/1.1\r\nHost: x\r\n\r\n", HeadError::malformed},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", HeadError::none},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", HeadError::none},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", HeadError::malformed},
      {"CONNECT :443 HTTP/1.1\r\n\r\n", HeadError::malformed},
      {"CONNECT u@h:443 HTTP/1.1\r\n\r\n", HeadError::malformed},
      {"CONNECT h:443/x HTTP/1.1\r\n\r\n", HeadError::malformed},
      // Field lines.
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", HeadError::invalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: x\r\nX\tY: 1\r\n\r\n", HeadError::invalidHeaderName},
      {"GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nFo@: v\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\n folded\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\n\tfolded\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: a\x01z\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: a\rz\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: a\x7f\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: a\r\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: caf\xc3\xa9\tx\r\n\r\n", HeadError::none},
      {"GET / HTTP/1.1\r\nBad Name: x\r\nFo@: y\r\n\r\n", HeadError::invalidHeaderName},
      {"GET / HTTP/1.1\r\nFo@: y\r\nBad Name: x\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nFo@: y\r\n\r\n", HeadError::malformed},  // before missing Host
      // Host.
      {"GET / HTTP/1.1\r\n\r\n", HeadError::missingHost},
      {"GET / HTTP/1.0\r\n\r\n", HeadError::none},
      {"GET http://h/ HTTP/1.1\r\n\r\n", HeadError::missingHost},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b c\r\n\r\n", HeadError::malformed},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadError::malformedHost},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadError::malformedHost},
      {"GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", HeadError::malformedHost},
      {"GET / HTTP/1.1\r\nHost: h\xc3\xa9\r\n\r\n", HeadError::malformedHost},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", HeadError::none},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", HeadError::none},
      {"GET / HTTP/1.1\r\nHost: a!$%&'()*+,-.:;=[]_~Z9\r\n\r\n", HeadError::none},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", HeadError::missingHost},
      {"GET / HTTP/1.1\r\nHost: a b\r\nContent-Length: x\r\n\r\n", HeadError::malformedHost},
      // Content-Length.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\n", HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1 2\r\n\r\n", HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n", HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0x10\r\n\r\n", HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n",
       HeadError::malformed},
      // A list is not a number, not even a list of one value repeated.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5,\r\n\r\n", HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\n", HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 1\r\n\r\n", HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1,1\r\nContent-Length: 1,1\r\n\r\n",
       HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1, 1\r\n\r\n",
       HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n",
       HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       HeadError::malformed},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadError::malformed},
      // Transfer-Encoding.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", HeadError::unsupportedTE},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       HeadError::unsupportedTE},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       HeadError::unsupportedTE},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       HeadError::unsupportedTE},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n", HeadError::unsupportedTE},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", HeadError::none},
  };
  for (const auto& c : cases) {
    http::RequestHead req;
    // Compares names rather than enum values, so a failure reads "malformed" and not a number.
    // PrintToString() escapes the control bytes in the head that is printed beside it.
    EXPECT_STREQ(errorName(http::parseRequestHead(c.head, req)), errorName(c.want))
        << testing::PrintToString(std::string(c.head));
  }
}

// Every byte at every place of a value longer than a few words: only the control bytes other
// than tab make the line malformed, wherever they stand.
TEST(ParseRequestHead, ControlBytesAnywhereInValue) {
  // Nineteen bytes fill two 8-byte words and leave three over, so the bad byte is tried within
  // full words and in a shorter tail, should the check work on several bytes at a time.
  constexpr size_t kValueLength = 19;
  for (size_t at = 0; at < kValueLength; ++at) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b) {
      // Must be unsigned: where char is signed, bytes from 0x80 up would be negative and would
      // count as below 0x20 in the test for control bytes.
      auto c = static_cast<unsigned char>(b);
      std::string line = "A: " + std::string(kValueLength, 'v');
      // Skips the three characters of "A: ", so `at` counts from the first byte of the value.
      line[3 + at] = static_cast<char>(c);
      bool control = (c < 0x20 && c != '\t') || c == 0x7f;
      EXPECT_EQ(http::isFieldLine(line), !control) << "byte " << b << " at " << at;
    }
  }
}

TEST(ParseRequestHead, WhatTheRequestCarries) {
  struct Case {
    std::string_view head;
    std::string_view method;
    // The target exactly as sent, including user information and an empty query.
    std::string_view target;
    TargetForm form;
    // Neither decoded nor cleaned up: "/a//b" keeps its double slash. It is empty for "*", for a
    // host and port, and for an absolute target that has no path.
    std::string_view path;
    // The text after "?", without the mark. "/?" and "/" both give an empty query, so only
    // `target` tells them apart.
    std::string_view query;
    std::string_view host;
    // A Content-Length of 0 gives `none`, not `length`, so `length` means that at least one body
    // byte follows. Chunked wins when both framing fields are present, and the length is then 0.
    BodyFraming framing;
    uint64_t length;
    // Expected dump() text. Host is missing from it even where it was sent, because the parser
    // moves it to `req.host`. Names have capitals at the start of each part ("X-Custom-Header"),
    // and equal names share one entry.
    std::string_view headers;
  };
  const Case cases[] = {
      {"get /a//b?x=1&y HTTP/1.1\r\nhost: example.com\r\nx-custom-header: v\r\n\r\n", "get",
       "/a//b?x=1&y", TargetForm::origin, "/a//b", "x=1&y", "example.com", BodyFraming::none, 0,
       "X-Custom-Header: v\n"},
      // Bare LF line ends; values trimmed of spaces and tabs; repeated names keep their order.
      {"GET /? HTTP/1.0\nA: \t 1 \t\nb:2\nA: 3\n\n", "GET", "/?", TargetForm::origin, "/", "", "",
       BodyFraming::none, 0, "A: 1|3\nB: 2\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", TargetForm::asterisk, "", "", "h",
       BodyFraming::none, 0, ""},
      // The target's host wins over the field; user information is not part of it.
      {"GET http://u:p@Other.example:8080?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
       "http://u:p@Other.example:8080?q", TargetForm::absolute, "", "q", "Other.example:8080",
       BodyFraming::none, 0, ""},
      {"GET http:///p HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "http:///p", TargetForm::absolute, "/p",
       "", "h", BodyFraming::none, 0, ""},
      {"CONNECT h:443 HTTP/1.1\r\nHost: other\r\n\r\n", "CONNECT", "h:443", TargetForm::authority,
       "", "", "h:443", BodyFraming::none, 0, ""},
      {"CONNECT /a//b HTTP/1.1\r\n\r\n", "CONNECT", "/a//b", TargetForm::origin, "/a//b", "", "",
       BodyFraming::none, 0, ""},
      {"PRI * HTTP/2.0\r\n\r\n", "PRI", "*", TargetForm::asterisk, "", "", "", BodyFraming::none, 0,
       ""},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n", "POST", "/", TargetForm::origin,
       "/", "", "h", BodyFraming::length, 12, "Content-Length: 12\n"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "POST", "/", TargetForm::origin,
       "/", "", "h", BodyFraming::none, 0, "Content-Length: 0\n"},
      // Repeated identical fields count as one value.
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\ncontent-length: 7\r\n\r\n", "POST", "/",
       TargetForm::origin, "/", "", "h", BodyFraming::length, 7, "Content-Length: 7\n"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551615\r\n\r\n", "POST", "/",
       TargetForm::origin, "/", "", "h", BodyFraming::length, 18446744073709551615u,
       "Content-Length: 18446744073709551615\n"},
      // Chunked drops both framing fields.
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: ChunKed\r\n"
       "X: y\r\n\r\n",
       "POST", "/", TargetForm::origin, "/", "", "h", BodyFraming::chunked, 0, "X: y\n"},
      // Before 1.1 Transfer-Encoding is dropped and the length frames the body.
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", "POST", "/",
       TargetForm::origin, "/", "", "", BodyFraming::length, 3, "Content-Length: 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.head)));
    http::RequestHead req;
    // Stops the test on failure, since the fields checked below mean something only after a
    // successful parse.
    ASSERT_EQ(http::parseRequestHead(c.head, req), HeadError::none);
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.form, c.form);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.rawQuery, c.query);
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.framing, c.framing);
    EXPECT_EQ(req.contentLength, c.length);
    EXPECT_EQ(dump(req.headers), c.headers);
  }
}

TEST(ParseRequestHead, Versions) {
  struct Case {
    std::string_view line;
    int major, minor;
    bool atLeast11;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0", 1, 0, false},
      {"GET / HTTP/1.1", 1, 1, true},
      {"GET / HTTP/1.2", 1, 2, true},
      {"PRI * HTTP/2.0", 2, 0, true},
  };
  for (const auto& c : cases) {
    http::RequestHead req;
    // The Host field is there for the 1.1 and 1.2 rows, which would fail without it; the other
    // versions accept it as well.
    std::string head = std::string(c.line) + "\r\nHost: h\r\n\r\n";
    ASSERT_EQ(http::parseRequestHead(head, req), HeadError::none) << c.line;
    EXPECT_EQ(req.major, c.major) << c.line;
    EXPECT_EQ(req.minor, c.minor) << c.line;
    // Version 2.0 has the minor number 0 and must still count as at least 1.1, so the major number
    // has to be compared first.
    EXPECT_EQ(req.atLeast11(), c.atLeast11) << c.line;
  }
}

TEST(ParseRequestHead, ConnectionExpectPragma) {
  struct Case {
    std::string_view fields;
    // The flags come from whole tokens, compared without regard to case. "closed" is not "close",
    // and "close, keep-alive" sets both flags, leaving the choice to the caller. Connection tokens
    // are found in repeated fields too, but only the first Expect value counts. In that value
    // "100-continue" may stand between commas, spaces or tabs; any other text that is not empty
    // sets `expectUnsupported`.
    bool close, keepAlive, expectContinue, expectUnsupported;
    std::string_view cacheControl;  // first Cache-Control value afterwards
  };
  const Case cases[] = {
      {"", false, false, false, false, ""},
      {"Connection: Keep-Alive, Upgrade\r\n", false, true, false, false, ""},
      {"Connection: foo\r\nConnection: CLOSE\r\n", true, false, false, false, ""},
      {"Connection: close, keep-alive\r\n", true, true, false, false, ""},
      {"Connection: closed\r\n", false, false, false, false, ""},
      {"Expect: 100-continue\r\n", false, false, true, false, ""},
      {"Expect: 100-Continue\r\n", false, false, true, false, ""},
      {"Expect: foo,100-continue\r\n", false, false, true, false, ""},
      {"Expect: foo\t100-continue bar\r\n", false, false, true, false, ""},
      {"Expect: x100-continue\r\n", false, false, false, true, ""},
      {"Expect: 100-continue;q\r\n", false, false, false, true, ""},
      {"Expect: foo\r\n", false, false, false, true, ""},
      {"Expect: \r\n", false, false, false, false, ""},
      {"Expect: foo\r\nExpect: 100-continue\r\n", false, false, false, true, ""},
      {"Expect: 100-continue\r\nExpect: foo\r\n", false, false, true, false, ""},
      {"Pragma: no-cache\r\n", false, false, false, false, "no-cache"},
      {"Pragma: no-cache\r\nCache-Control: max-age=0\r\n", false, false, false, false, "max-age=0"},
      {"Pragma: No-Cache\r\n", false, false, false, false, ""},
      {"Pragma: no-cache, x\r\n", false, false, false, false, ""},
      {"Pragma: x\r\nPragma: no-cache\r\n", false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.fields)));
    http::RequestHead req;
    std::string head = "POST / HTTP/1.1\r\nHost: h\r\n" + std::string(c.fields) + "\r\n";
    ASSERT_EQ(http::parseRequestHead(head, req), HeadError::none);
    EXPECT_EQ(req.connectionClose, c.close);
    EXPECT_EQ(req.connectionKeepAlive, c.keepAlive);
    EXPECT_EQ(req.expectContinue, c.expectContinue);
    EXPECT_EQ(req.expectUnsupported, c.expectUnsupported);
    EXPECT_EQ(req.headers.first("Cache-Control"), c.cacheControl);
    // Expect stays in the headers after the flags are set, even when its value is empty.
    EXPECT_EQ(req.headers.has("Expect"), c.fields.starts_with("Expect"));
  }
}

TEST(ParseRequestHead, ManyFields) {
  // Far more fields than are kept in place, in descending order, with repeats.
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  std::string want;
  // Sends each name twice, in lower and upper case, so the two lines must merge into one entry
  // with "a" before "b".
  for (int i = 999; i >= 0; --i) {
    head += "x-" + std::to_string(i) + ": a\r\n";
    head += "X-" + std::to_string(i) + ": b\r\n";
  }
  head += "\r\n";
  http::RequestHead req;
  ASSERT_EQ(http::parseRequestHead(head, req), HeadError::none);
  // 2000 field lines give 1000 entries: the size counts names, not values, and Host is not among
  // them.
  ASSERT_EQ(req.headers.size(), 1000u);
  // X-0 was sent last, so finding it first shows that the entries are sorted.
  EXPECT_EQ(req.headers.begin()->name, "X-0");
  EXPECT_EQ(values(req.headers, "x-500"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(req.host, "h");
}

// A parsed head holds its fields once, in one copy of the field block with small tables beside
// it, whatever the head's shape; the copies that the forwards take share that one.
TEST(ParseRequestHead, FieldsHeldOnceAndSharedByCopies) {
  // Upper bound on the memory kept for each byte of the head. The shortest line, "X: y" with its
  // CR LF, is 6 bytes, so under 24 bytes may be kept for such a field.
  constexpr size_t kHeldPerHeadByte = 4;
  constexpr size_t kForwards = 3;
  // Room for the array of three map objects. A real copy of the fields would take far more, as
  // each head here is about 1 MB.
  constexpr size_t kCopySlack = 1024;  // the vector of copies itself
  const std::string start = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n";
  std::string oneName = start, distinct = start, oneLarge = start;
  // Adds 6 bytes per round, 900,000 in all. Many values under one name put the load on the list of
  // values, while the next loop puts it on the table of names.
  for (int i = 0; i < 150000; ++i) oneName += "X: y\r\n";
  for (int i = 0; i < 90000; ++i)
    distinct.append("x").append(std::to_string(100000 + i)).append(": y\r\n");
  oneLarge.append("X-Large: ").append(1048000, 'v').append("\r\n");
  // Holds pointers, so the closing empty line is appended to the strings above rather than to
  // copies of these large heads.
  const std::pair<const char*, std::string*> heads[] = {
      {"150000 short fields of one name", &oneName},
      {"90000 short fields of distinct names", &distinct},
      {"one field of 1 MB", &oneLarge},
  };
  for (auto [what, head] : heads) {
    *head += "\r\n";
    // Taken after the closing line is appended, because that append may reallocate the head and
    // would otherwise be counted as memory held by the parse.
    size_t before = testsupport::liveHeapBytes();
    http::RequestHead req;
    ASSERT_EQ(http::parseRequestHead(*head, req), HeadError::none) << what;
    // Read while `req` is alive, so this is what the result keeps; buffers that the parser has
    // already freed do not count.
    size_t held = testsupport::liveHeapBytes() - before;
    EXPECT_LT(held, kHeldPerHeadByte * head->size()) << what << ": " << held << " bytes held";
    std::vector<http::HeaderMap> copies(kForwards, req.headers);
    // Takes away both the baseline and what `req` holds, which leaves the cost of the three copies
    // alone.
    size_t copied = testsupport::liveHeapBytes() - before - held;
    EXPECT_LT(copied, kCopySlack) << what << ": copies took " << copied << " bytes";
  }
}

// The fault of a malformed head, and the piece of it that shows the fault (as the failure's
// text quotes it).
struct Verdict {
  // The defaults describe an accepted head, which is why `{}` in the tables below stands for
  // success with no piece.
  http::ResponseHeadFault fault = http::ResponseHeadFault::none;
  std::string_view piece;
};

constexpr auto kFine = http::ResponseHeadFault::none;
constexpr auto kResponse = http::ResponseHeadFault::malformedResponse;
constexpr auto kCode = http::ResponseHeadFault::malformedStatusCode;
constexpr auto kVersion = http::ResponseHeadFault::malformedVersion;
constexpr auto kFieldLine = http::ResponseHeadFault::malformedFieldLine;

// Parses the head, then checks the fault, the quoted piece and where that piece lies. `resp` is
// the caller's, so the caller can go on to check the parsed fields when no fault was expected.
void expectVerdict(const std::string& head, http::ResponseHead& resp, const Verdict& want) {
  http::ResponseHeadError got = http::parseResponseHead(head, resp);
  EXPECT_EQ(got.fault, want.fault);
  EXPECT_EQ(got.piece, want.piece);
  // The piece is one of the head itself: the caller makes the text from it while the head is
  // still in its buffer.
  if (!got.piece.empty()) {
    // Comparing the text alone would not notice a piece that points into a temporary copy, so the
    // addresses are checked too. An empty piece is left out, as it may point nowhere.
    EXPECT_GE(got.piece.data(), head.data());
    EXPECT_LE(got.piece.data() + got.piece.size(), head.data() + head.size());
  }
}

// Faults are looked for in a fixed order. A line without "HTTP/" at its start, or without a space,
// is no response at all, and the whole line is the piece. Next comes the status code, which must
// be three digits and not start with 0, so "099" fails and 999 passes. The version comes last:
// "HTTP/x 2000" is reported for its code.
TEST(ParseResponseHead, StatusLine) {
  struct Case {
    std::string_view line;
    Verdict verdict;
    int major, minor, status;
    // The text after the single space that follows the code, with inner and trailing blanks kept.
    // It is empty both for "200" alone and for "204 " with nothing behind the space. Extra blanks
    // before the code are skipped and do not end up here.
    std::string_view reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", {}, 1, 1, 200, "OK"},
      {"HTTP/1.0 404 Not  Found ", {}, 1, 0, 404, "Not  Found "},
      {"HTTP/1.1 200", {}, 1, 1, 200, ""},
      {"HTTP/1.1 204 ", {}, 1, 1, 204, ""},
      {"HTTP/1.1  301 Moved", {}, 1, 1, 301, "Moved"},
      {"HTTP/2.0 999 x", {}, 2, 0, 999, "x"},
      {"HTTP/1.1 100 Continue", {}, 1, 1, 100, "Continue"},
      {"HTTP/1.1 099 X", {kCode, "099"}, 0, 0, 0, ""},
      {"HTTP/1.1 20 OK", {kCode, "20"}, 0, 0, 0, ""},
      {"HTTP/1.1 2000", {kCode, "2000"}, 0, 0, 0, ""},
      {"HTTP/1.1 abc def", {kCode, "abc"}, 0, 0, 0, ""},
      {"HTTP/1.1 +20 OK", {kCode, "+20"}, 0, 0, 0, ""},
      {"HTTP/1.1 ", {kCode, ""}, 0, 0, 0, ""},
      {"HTTP/x 2000", {kCode, "2000"}, 0, 0, 0, ""},  // code first
      {"HTTP/1.10 200 OK", {kVersion, "HTTP/1.10"}, 0, 0, 0, ""},
      {"HTTP/11 200 OK", {kVersion, "HTTP/11"}, 0, 0, 0, ""},
      {"HTTP/1.1", {kResponse, "HTTP/1.1"}, 0, 0, 0, ""},
      {"FOO 200 OK", {kResponse, "FOO 200 OK"}, 0, 0, 0, ""},
      {"http/1.1 200 OK", {kResponse, "http/1.1 200 OK"}, 0, 0, 0, ""},
      {"", {kResponse, ""}, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    http::ResponseHead resp;
    // The head passed to expectVerdict() is a temporary that is gone once the call returns. The
    // checks on `resp.reason` below therefore rely on the struct holding its own text.
    expectVerdict(std::string(c.line) + "\r\n\r\n", resp, c.verdict);
    // The zeros in the failing rows are fillers and are never compared.
    if (c.verdict.fault != kFine) continue;
    EXPECT_EQ(resp.major, c.major);
    EXPECT_EQ(resp.minor, c.minor);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.reason, c.reason);
  }
}

// Responses are read more leniently than requests. Differing Content-Length values, unknown
// transfer codings and Host all stay in the headers without a fault, so judging them is left to
// the caller. Folded lines, which make a request malformed, are joined here.
TEST(ParseResponseHead, Fields) {
  struct Case {
    std::string_view fields;
    // For a bad field line the piece is that line without its line end. When a folded line holds
    // the bad byte, the piece is that line alone, with its leading blank, and not the field it
    // continues.
    Verdict verdict;
    // In a folded value the line break and the blanks around it become one space, so "1", "  two"
    // and a tab with "three " give "1 two three". If the value so far is empty, no space is put in
    // front. A line that starts with a blank before any field has nothing to continue and is a
    // fault.
    std::string_view headers;
  };
  const Case cases[] = {
      // Everything is kept as received, framing fields included.
      {"host: h\r\nContent-Length: 5\r\nContent-Length: 6\r\nTransfer-Encoding: gzip, chunked\r\n"
       "transfer-encoding: x\r\ncontent-type:  text/plain \r\n",
       {},
       "Content-Length: 5|6\nContent-Type: text/plain\nHost: h\nTransfer-Encoding: gzip, "
       "chunked|x\n"},
      {"A: 1\nB: caf\xc3\xa9\n", {}, "A: 1\nB: caf\xc3\xa9\n"},
      // A folded line continues the value before it.
      {"A: 1\r\n  two\r\n\tthree \r\nB: x\r\n", {}, "A: 1 two three\nB: x\n"},
      {"A:\r\n more\r\n", {}, "A: more\n"},
      {" A: 1\r\n", {kFieldLine, " A: 1"}, ""},
      {"NoColon\r\n", {kFieldLine, "NoColon"}, ""},
      {"Bad Name: x\r\n", {kFieldLine, "Bad Name: x"}, ""},
      {": x\r\n", {kFieldLine, ": x"}, ""},
      {"A: x\x01y\r\n", {kFieldLine, "A: x\x01y"}, ""},
      {"A: x\r\n y\x01\r\n", {kFieldLine, " y\x01"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.fields)));
    http::ResponseHead resp;
    // Adds the status line and the closing empty line, so a row holds nothing but field lines,
    // each with its own line end.
    expectVerdict("HTTP/1.1 200 OK\r\n" + std::string(c.fields) + "\r\n", resp, c.verdict);
    if (c.verdict.fault == kFine) {
      EXPECT_EQ(dump(resp.headers), c.headers);
    }
  }
}

}  // namespace
