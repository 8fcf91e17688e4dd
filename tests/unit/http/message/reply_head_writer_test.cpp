/*
 * Checks the header block written for a handler's reply, and the framing reported back for the
 * body that follows it. A row gives a ReplyHead and the handler's fields; writeReplyHead adds what
 * the handler left out, such as the date, a length or chunked coding, a sniffed type and a
 * Connection line. The expected text is the full block, so the order of lines is checked as well
 * as their presence. The returned close and chunked flags are compared separately, because the
 * text alone does not always show them.
 */
#include "http/message/reply_head_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Handed in through the head rather than taken from a clock, so blocks can be compared byte for
// byte.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

struct ReplyCase {
  std::string name;
  http::ReplyHead head;
  std::vector<std::pair<std::string, std::string>> fields;  // the handler's
  std::string want;                                         // the whole header block
  // Whether the connection ends after the reply, which is not the same as a Connection: close
  // line: the HTTP/1.0 rows that close expect true with no such line.
  bool close;
  bool chunked;
};

// With complete set, body is the whole reply body and its size can become the Content-Length;
// otherwise it is only the first piece, used for sniffing the type, and the length is unknown. The
// status is left at its default, which the rows expect to be 200.
http::ReplyHead head(bool http11, bool complete, std::string_view body = "") {
  http::ReplyHead r;
  r.http11 = http11;
  r.complete = complete;
  r.firstPiece = body;
  r.date = kDate;
  return r;
}

// Works on its own copy of the head and returns it, so a row can set one more member inside the
// initialiser list.
template <typename F>
http::ReplyHead with(http::ReplyHead r, F change) {
  change(r);
  return r;
}

TEST(WriteReplyHead, FramingAndConnection) {
  const std::string date = "Date: " + std::string(kDate) + "\r\n";
  const std::string text = "Content-Type: text/plain; charset=utf-8\r\n";
  const std::vector<ReplyCase> cases = {
      {"complete body: its length, sniffed type, fields sorted before Date",
       head(true, true, "hello\n"),
       {{"X-B", "2"}, {"X-A", "1"}},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\n" + date + "Content-Length: 6\r\n" + text + "\r\n",
       false,
       false},
      {"longer body to 1.1: chunked, no length",
       head(true, false, "hello\n"),
       {},
       "HTTP/1.1 200 OK\r\n" + date + text + "Transfer-Encoding: chunked\r\n\r\n",
       false,
       true},
      {"empty reply: a zero length and no type",
       with(head(true, true), [](auto& r) { r.status = 404; }),
       {},
       "HTTP/1.1 404 Not Found\r\n" + date + "Content-Length: 0\r\n\r\n",
       false,
       false},
      {"the handler's type is not sniffed",
       head(true, true, "hello\n"),
       {{"Content-Type", "a/b"}},
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n" + date + "Content-Length: 6\r\n\r\n",
       false,
       false},
      {"caller asked to close",
       with(head(true, true), [](auto& r) { r.callerClose = true; }),
       {},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: close\r\n\r\n",
       true,
       false},
      {"the server's rules close",
       with(head(true, true), [](auto& r) { r.mustClose = true; }),
       {},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: close\r\n\r\n",
       true,
       false},
      {"the handler's Connection: close is the only one",
       head(true, true),
       {{"Connection", "close"}},
       "HTTP/1.1 200 OK\r\nConnection: close\r\n" + date + "Content-Length: 0\r\n\r\n",
       true,
       false},
      {"HEAD to 1.1: neither length nor chunked for a long body",
       with(head(true, false, "hello\n"), [](auto& r) { r.headRequest = true; }),
       {},
       "HTTP/1.1 200 OK\r\n" + date + text + "\r\n",
       false,
       false},
      {"1.0 keep-alive with a known length",
       with(head(false, true, "hello\n"), [](auto& r) { r.callerKeepAlive = true; }),
       {},
       "HTTP/1.0 200 OK\r\n" + date + "Content-Length: 6\r\n" + text +
           "Connection: keep-alive\r\n\r\n",
       false,
       false},
      {"1.0 keep-alive, long body: ended by the close",
       with(head(false, false, "hello\n"), [](auto& r) { r.callerKeepAlive = true; }),
       {},
       "HTTP/1.0 200 OK\r\n" + date + text + "\r\n",
       true,
       false},
      {"1.0 keep-alive, long body with the handler's length",
       with(head(false, false, "hello\n"), [](auto& r) { r.callerKeepAlive = true; }),
       {{"Content-Length", "9"}},
       "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n" + date + text + "Connection: keep-alive\r\n\r\n",
       false,
       false},
      {"1.0 HEAD keep-alive",
       with(head(false, false, "hello\n"),
            [](auto& r) {
              // The same HTTP/1.0 reply to a GET has to close, since only the close could end a
              // body of unknown length. A HEAD reply has no body to end, so keep-alive holds here
              // without any length.
              r.callerKeepAlive = true;
              r.headRequest = true;
            }),
       {},
       "HTTP/1.0 200 OK\r\n" + date + text + "Connection: keep-alive\r\n\r\n",
       false,
       false},
      {"1.0 without keep-alive",
       head(false, true),
       {},
       "HTTP/1.0 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n",
       true,
       false},
  };
  for (const auto& c : cases) {
    // The head only points at this map, so it has to live until writeReplyHead returns.
    http::HeaderMap fields;
    for (const auto& [n, v] : c.fields) fields.add(n, v);
    http::ReplyHead h = c.head;
    h.fields = &fields;
    // Text already in the buffer shows that the writer appends and leaves earlier bytes alone.
    std::string out = "kept";
    http::WrittenFraming f = http::writeReplyHead(h, out);
    EXPECT_EQ(out, "kept" + c.want) << c.name;
    EXPECT_EQ(f.close, c.close) << c.name;
    EXPECT_EQ(f.chunked, c.chunked) << c.name;
  }
}

}  // namespace
