/*
 * Checks how a parsed reply head, together with a few facts about the request it answers, decides
 * where the body ends, whether the connection may be used again and whether the body is to be
 * gunzipped. The head text of a row goes through parseResponseHead first, so decideReplyFraming
 * gets its input in the form the parser gives it. One table holds heads that must be accepted,
 * with the whole expected ReplyFraming; the other test holds Content-Length fields that must be
 * refused although the head itself parses.
 */
#include "http/message/reply_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::AnsweredRequest;
using http::BodyFraming;
using http::ContentLengthError;
using http::ReplyFraming;
using http::ResponseHead;

// A parse fault is reported with the text but does not stop the test: EXPECT_EQ lets the function
// go on and return the head as it then stands.
ResponseHead replyHead(std::string_view text) {
  ResponseHead h;
  EXPECT_EQ(http::parseResponseHead(text, h).fault, http::ResponseHeadFault::none) << text;
  return h;
}

TEST(DecideReplyFraming, Table) {
  // After the method the flags stand for: the request asked to close, its body was cut short, gzip
  // was asked for on the caller's behalf. Either of the first two being true makes keepAlive false
  // even for a reply with a plain length.
  const AnsweredRequest get{"GET", false, false, false};
  const AnsweredRequest gzipGet{"GET", false, false, true};
  struct {
    const char* name;
    const char* head;
    AnsweredRequest req;
    BodyFraming body;
    // Stays 0 unless the framing is by length: a HEAD reply saying Content-Length: 12 and a
    // chunked one saying 3 both expect 0.
    uint64_t length;
    bool keepAlive;
    // Needs three things at once: gzip asked for, a gzip Content-Encoding in either case, and a
    // reply that has a body. The 204 row lacks the last.
    bool gunzip;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", get, BodyFraming::length, 12,
       true, false},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length:  3\r\n\r\n",
       get, BodyFraming::length, 3, true, false},
      {"largest length", "HTTP/1.1 200 OK\r\nContent-Length: 9999999999999999999\r\n\r\n", get,
       BodyFraming::length, 9999999999999999999ull, true, false},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", get,
       BodyFraming::chunked, 0, true, false},
      {"chunked last coding counts",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n\r\n", get,
       BodyFraming::chunked, 0, true, false},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n", get, BodyFraming::untilClose, 0, false, false},
      {"HEAD has none",
       "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n",
       {"HEAD", false, false, false},
       BodyFraming::none,
       0,
       true,
       false},
      {"204 has none", "HTTP/1.1 204 No Content\r\n\r\n", get, BodyFraming::none, 0, true, false},
      {"304 has none", "HTTP/1.1 304 Not Modified\r\n\r\n", get, BodyFraming::none, 0, true, false},
      {"101 ends the connection", "HTTP/1.1 101 Switching Protocols\r\n\r\n", get,
       BodyFraming::none, 0, false, false},
      {"reply asks to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       get, BodyFraming::length, 0, false, false},
      {"request asked to close",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       {"GET", true, false, false},
       BodyFraming::length,
       0,
       false,
       false},
      {"body cut",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       {"POST", false, true, false},
       BodyFraming::length,
       0,
       false,
       false},
      {"1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", get, BodyFraming::length, 0,
       false, false},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       get, BodyFraming::length, 0, true, false},
      {"gzip decoded", "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: 5\r\n\r\n",
       gzipGet, BodyFraming::length, 5, true, true},
      {"gzip not asked for",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", get,
       BodyFraming::length, 5, true, false},
      {"gzip without a body kept", "HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n",
       gzipGet, BodyFraming::none, 0, true, false},
  };
  for (auto& c : cases) {
    ReplyFraming f;
    // ASSERT leaves the test at the first refused head, so the field checks below run only on a
    // framing that was decided.
    ASSERT_EQ(http::decideReplyFraming(replyHead(c.head), c.req, f), ContentLengthError::none)
        << c.name;
    EXPECT_EQ(f.body, c.body) << c.name;
    EXPECT_EQ(f.length, c.length) << c.name;
    EXPECT_EQ(f.keepAlive, c.keepAlive) << c.name;
    EXPECT_EQ(f.gunzip, c.gunzip) << c.name;
  }
}

// The limit is on digits, not on what uint64_t holds: 10000000000000000000 would fit but has 20
// digits, while the 19 nines in the table above are accepted. Likewise "5, 5" in one field is
// refused, though the same length in two separate fields is fine.
TEST(DecideReplyFraming, BadContentLength) {
  for (const char* field :
       {"Content-Length: x", "Content-Length: -1", "Content-Length: 1 2", "Content-Length: +1",
        "Content-Length: 5, 5", "Content-Length: 10000000000000000000",
        "Content-Length: 1\r\nContent-Length: 2"}) {
    ReplyFraming f;
    // The last entry carries its own CR LF, so it becomes two fields with different lengths.
    std::string head = std::string("HTTP/1.1 200 OK\r\n") + field + "\r\n\r\n";
    EXPECT_EQ(http::decideReplyFraming(replyHead(head), {"GET", false, false, false}, f),
              ContentLengthError::malformed)
        << field;
  }
}

}  // namespace
