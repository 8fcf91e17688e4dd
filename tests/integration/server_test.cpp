// The HTTP server in-process on an ephemeral port, driven by raw bytes.
#include "http/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "http/message/chunked.h"
#include "http/server/connection.h"
#include "http/server/quiet_reads.h"
#include "http/server/response_writer.h"
#include "http/server/router.h"
#include "raw_client.h"
#include "runtime/await_op.h"
#include "runtime/executor_pool.h"
#include "runtime/task.h"
#include "server_fixture.h"

namespace {

namespace asio = boost::asio;
using testing_support::RawClient;

// Counts the requests that reach the route's handler and keeps the path of the latest one. The
// fixture calls onRequest before it runs the behaviour, so once a client holds the handler's reply
// both values are set. Replies the server makes by itself, such as redirects and 400s, leave
// calls_ untouched, which is how the tests tell the two apart.
class ServerTest : public testing_support::ServerFixture {
 protected:
  // Handlers run on the server's threads, a caller's on whichever one accepted it.
  void onRequest(http::Request& req) override {
    // The pool has two executors, so handlers of different connections may overlap: the counter is
    // atomic and the string needs the mutex.
    ++calls_;
    std::lock_guard lock(mu_);
    lastPath_ = req.path;
  }

  std::string lastPath() {
    std::lock_guard lock(mu_);
    return lastPath_;
  }

  // The handler writes these pieces of body, one write each.
  void writes(std::vector<std::string> pieces) {
    // The pieces are captured by value because the handler runs after writes() has returned. A
    // coroutine lambda keeps its captures in the lambda object, not in the coroutine frame; they
    // stay alive here because the fixture's handler holds its own copy of the behaviour while it
    // awaits it.
    behaviour_ = [pieces](http::ResponseWriter& w, http::Request&) -> runtime::Task<void> {
      for (const auto& p : pieces) co_await w.write(p);
    };
  }

  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::string lastPath_;
};

// The head of a reply with its Date value replaced by a fixed marker.
std::string normalised(std::string reply) {
  static const std::regex date(
      "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT");
  return std::regex_replace(reply, date, "Date: D");
}

// A connection kept open serves the `next` request; one given up is closed by the server.
void expectKeptOrClosed(RawClient& c, bool staysOpen, const std::string& next) {
  // An open connection is proved by use: bytes left over from the previous exchange would spoil
  // the parsing of `next`, which therefore has to be a request that earns a 200.
  if (staysOpen) {
    c.send(next);
    EXPECT_TRUE(c.readReply().starts_with("HTTP/1.1 200 OK\r\n"));
  } else {
    EXPECT_TRUE(c.closedByPeer());
  }
}

// Sizes of the chunks of a chunked body.
std::vector<size_t> chunkSizes(std::string_view reply) {
  // Expects a complete reply, up to and including the zero chunk, which ends the loop and is not
  // listed.
  std::vector<size_t> sizes;
  size_t p = reply.find("\r\n\r\n") + 4;
  for (;;) {
    size_t eol = reply.find("\r\n", p);
    size_t n = std::stoul(std::string(reply.substr(p, eol - p)), nullptr, 16);
    if (n == 0) break;
    sizes.push_back(n);
    // Steps over the size line's CRLF, the data and the CRLF after the data. With "800\r\n" n is
    // 2048, so the next size line starts 2052 bytes after eol.
    p = eol + 2 + n + 2;
  }
  return sizes;
}

// The body of a reply framed by length or chunked coding.
std::string bodyOf(std::string_view reply) {
  size_t p = reply.find("\r\n\r\n") + 4;
  if (RawClient::header(std::string(reply), "Transfer-Encoding") != "chunked")
    return std::string(reply.substr(p));
  std::string body;
  for (size_t n : chunkSizes(reply)) {
    p = reply.find("\r\n", p) + 2;
    body.append(reply.substr(p, n));
    p += n + 2;
  }
  return body;
}

TEST_F(ServerTest, ReplyHeadIsByteExact) {
  writes({"hello"});
  RawClient c(port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The whole reply is compared, so the order of the header fields counts too. The handler sets no
  // header: the length comes from the five bytes it wrote and the type from their content.
  EXPECT_EQ(normalised(c.readReply()),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nhello");
}

struct FramingCase {
  const char* name;
  std::string request;
  std::vector<size_t> writes;
  std::string statusLine;
  std::string contentLength;   // "" when absent
  std::vector<size_t> chunks;  // empty when not chunked
  std::string connection;      // the Connection value, "" when absent
  bool staysOpen;
};

TEST_F(ServerTest, FramingFollowsTheResponseBuffer) {
  const std::string get11 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string head11 = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get10 = "GET / HTTP/1.0\r\n\r\n";
  const std::string get10ka = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  const std::string close11 = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::vector<FramingCase> cases = {
      {"small", get11, {100}, "HTTP/1.1 200 OK", "100", {}, "", true},
      {"exactly the buffer", get11, {2048}, "HTTP/1.1 200 OK", "2048", {}, "", true},
      {"buffer filled by two writes", get11, {1000, 1048}, "HTTP/1.1 200 OK", "2048", {}, "", true},
      {"one byte over", get11, {2049}, "HTTP/1.1 200 OK", "", {2049}, "", true},
      {"large write after a small one",
       get11,
       {100, 3000},
       "HTTP/1.1 200 OK",
       "",
       {2048, 1052},
       "",
       true},
      {"large write first", get11, {3000, 100}, "HTTP/1.1 200 OK", "", {3000, 100}, "", true},
      {"three lines over the buffer",
       get11,
       {1000, 1000, 1000},
       "HTTP/1.1 200 OK",
       "",
       {2048, 952},
       "",
       true},
      {"head small", head11, {100}, "HTTP/1.1 200 OK", "100", {}, "", true},
      {"head large", head11, {3000}, "HTTP/1.1 200 OK", "", {}, "", true},
      {"1.0 closes", get10, {100}, "HTTP/1.0 200 OK", "100", {}, "", false},
      {"1.0 keep-alive", get10ka, {100}, "HTTP/1.0 200 OK", "100", {}, "keep-alive", true},
      {"1.0 keep-alive without length", get10ka, {3000}, "HTTP/1.0 200 OK", "", {}, "", false},
      {"1.1 asks to close", close11, {10}, "HTTP/1.1 200 OK", "10", {}, "close", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> pieces;
    size_t total = 0;
    for (size_t n : tc.writes) {
      pieces.emplace_back(n, 'a');
      total += n;
    }
    writes(pieces);
    RawClient c(port());
    c.send(tc.request);
    bool head = tc.request.starts_with("HEAD");
    bool untilClose = tc.contentLength.empty() && tc.chunks.empty() && !head;
    std::string reply = untilClose ? c.readUntilClose() : c.readReply(head);
    ASSERT_TRUE(reply.starts_with(tc.statusLine + "\r\n")) << reply.substr(0, 200);
    EXPECT_EQ(RawClient::header(reply, "Content-Length"), tc.contentLength);
    EXPECT_EQ(RawClient::header(reply, "Connection"), tc.connection);
    EXPECT_EQ(RawClient::header(reply, "Transfer-Encoding"), tc.chunks.empty() ? "" : "chunked");
    if (!tc.chunks.empty()) {
      EXPECT_EQ(chunkSizes(reply), tc.chunks);
    }
    size_t bodyStart = reply.find("\r\n\r\n") + 4;
    if (head) {
      EXPECT_EQ(reply.size(), bodyStart);
    }
    if (untilClose) {
      EXPECT_EQ(reply.size() - bodyStart, total);
    }
    if (tc.staysOpen) {
      EXPECT_FALSE(c.closedByPeer(std::chrono::milliseconds(100)));
    } else {
      EXPECT_TRUE(c.closedByPeer());
    }
  }
}

// A write of several pieces goes out exactly as one write of them joined would: the same
// buffering, chunks, length, sniffed type and bytes, whether its pieces are copied or sent from
// where they lie (the large ones).
TEST_F(ServerTest, AWriteOfPiecesReadsAsOneWriteOfThemJoined) {
  struct Case {
    const char* name;
    std::vector<std::vector<size_t>> writes;  // the sizes of each write's pieces
  };
  const std::vector<Case> cases = {
      {"one short line", {{20, 5, 1}}},
      {"a line filling the buffer exactly", {{30, 2017, 1}}},
      {"a line one byte over", {{30, 2018, 1}}},
      {"after a short write, a long line", {{100}, {30, 3000, 1}}},
      {"a long line of many pieces", {{30, 70000, 200000, 9, 1}}},
      {"lines of every size", {{30, 0, 1}, {30, 1500, 1}, {30, 5, 1}, {30, 300000, 1}, {30, 7, 1}}},
      {"sniffed from a first piece shorter than the sniffed length", {{3, 4, 1000, 1}}},
  };
  const std::string get11 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Text bytes that tell every piece and position apart.
    std::vector<std::vector<std::string>> writes;
    unsigned k = 0;
    for (const auto& w : tc.writes) {
      writes.emplace_back();
      for (size_t n : w) {
        std::string piece;
        for (size_t i = 0; i < n; ++i) piece.push_back(static_cast<char>('a' + (k++ * 7 + i) % 26));
        writes.back().push_back(std::move(piece));
      }
    }
    std::string replies[2];
    for (int split = 0; split < 2; ++split) {
      behaviour_ = [writes, split](http::ResponseWriter& w, http::Request&) -> runtime::Task<void> {
        for (const auto& pieces : writes) {
          if (split) {
            std::vector<std::string_view> views(pieces.begin(), pieces.end());
            co_await w.write(views);
          } else {
            std::string joined;
            for (const auto& p : pieces) joined += p;
            co_await w.write(joined);
          }
        }
      };
      RawClient c(port());
      c.send(get11);
      replies[split] = normalised(c.readReply());
    }
    EXPECT_EQ(replies[1].size(), replies[0].size());
    EXPECT_TRUE(replies[1] == replies[0]) << replies[1].substr(0, 300);
    // And the bytes are the pieces', in order, whichever path they took.
    std::string all;
    for (const auto& pieces : writes)
      for (const auto& p : pieces) all += p;
    EXPECT_TRUE(bodyOf(replies[1]) == all) << replies[1].substr(0, 300);
  }
}

// The handler sets no Content-Type, so the value must come from the body itself.
TEST_F(ServerTest, ContentTypeIsSniffedFromTheFirstBytes) {
  struct Case {
    std::string body;
    const char* type;
  };
  // Forty letters would pass as plain text; "LP" at offset 34 is the signature of an embedded
  // OpenType font and has to win over that.
  std::string eot(40, 'x');
  eot[34] = 'L';
  eot[35] = 'P';
  // The control byte at offset 600 lies past the bytes that are examined, so the body still counts
  // as text. The same byte near the start of the "Error" body makes that one binary. Tab, CR and
  // ESC do not.
  std::string late(700, 'x');
  late[600] = '\x01';
  const std::vector<Case> cases = {
      {"Response from a: ok\n", "text/plain; charset=utf-8"},
      {"Error: \x01 bad\n", "application/octet-stream"},
      {late, "text/plain; charset=utf-8"},
      {"tab\t cr\r esc\x1b\n", "text/plain; charset=utf-8"},
      {eot, "application/vnd.ms-fontobject"},
  };
  for (const auto& tc : cases) {
    writes({tc.body});
    RawClient c(port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(RawClient::header(c.readReply(), "Content-Type"), tc.type);
  }
}

// These replies carry neither Date nor Content-Length and end with the close, so they are read to
// the end and compared without normalising.
TEST_F(ServerTest, MalformedHeadsGetTheirRawReplyAndClose) {
  auto raw = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string bad = raw("400 Bad Request", "400 Bad Request");
  const std::string missingHost = raw("400 Bad Request: missing required Host header",
                                      "400 Bad Request: missing required Host header");
  const std::string badHost =
      raw("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header");
  const std::string badName =
      raw("400 Bad Request: invalid header name", "400 Bad Request: invalid header name");
  const std::string version = raw("505 HTTP Version Not Supported: unsupported protocol version",
                                  "505 HTTP Version Not Supported: unsupported protocol version");
  const std::string te = raw("501 Not Implemented", "Unsupported transfer encoding");
  // `reply` is a reference, so it must name one of the strings above, which outlive the table. A
  // temporary put there would be gone before the loop reads it.
  struct Case {
    const char* request;
    const std::string& reply;
  };
  // The version cases show an order of checks: HTTP/2.0 and HTTP/0.9 are well formed but not
  // supported and get 505, while HTTP/1.10 is not a valid version at all and gets a plain 400. A
  // space before the colon makes "Host " an invalid name, not a missing Host.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", missingHost},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", badHost},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", badName},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", badName},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", version},
      {"GET / HTTP/0.9\r\nHost: x\r\n\r\n", version},
      {"GET / HTTP/1.10\r\nHost: x\r\n\r\n", bad},
      {"GET /\r\nHost: x\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", bad},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", te},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", te},
      {"GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x7f\r\n\r\n", bad},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    RawClient c(port());
    c.send(tc.request);
    EXPECT_EQ(c.readUntilClose(), tc.reply);
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, HeadOverBudgetGets431) {
  RawClient c(port());
  // The head is never finished: no blank line follows. The server therefore has to refuse it for
  // the bytes received so far, 32 before the value and 1,052,672 in it, without waiting for the
  // end.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1052672, 'a');
  c.send(head);
  std::string reply = c.readUntilClose();
  EXPECT_EQ(reply,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

// HTTP/1.0 may omit Host. A minor version above 1 is served as well, and its status line says
// HTTP/1.1. The first reply is read until the close because 1.0 without keep-alive closes; the
// second connection stays open, so one framed reply is read.
TEST_F(ServerTest, VersionsBelow11ReachTheHandlerWithoutHost) {
  writes({"ok"});
  RawClient c(port());
  c.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(c.readUntilClose().starts_with("HTTP/1.0 200 OK\r\n"));
  RawClient c2(port());
  c2.send("GET / HTTP/1.2\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c2.readReply().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(calls_, 2);
}

TEST_F(ServerTest, NonCanonicalPathsRedirect) {
  struct Case {
    std::string request;
    std::string reply;  // with "Date: D"
  };
  auto withoutBody = [](const std::string& reply) {
    return reply.substr(0, reply.find("\r\n\r\n") + 4);
  };
  auto html = [](const std::string& target, const std::string& escaped) {
    std::string body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
    return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Location: " +
           target + "\r\nDate: D\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  const std::vector<Case> cases = {
      {"GET /a//b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", html("/a/b?x=1", "/a/b?x=1")},
      {"GET /a/./b/../d/ HTTP/1.1\r\nHost: x\r\n\r\n", html("/a/d/", "/a/d/")},
      {"GET /a//b%20x HTTP/1.1\r\nHost: x\r\n\r\n", html("/a/b%20x", "/a/b%20x")},
      {"GET //x?a=1&b='2' HTTP/1.1\r\nHost: x\r\n\r\n",
       html("/x?a=1&b='2'", "/x?a=1&amp;b=&#39;2&#39;")},
      {"GET http://h HTTP/1.1\r\nHost: x\r\n\r\n", html("/", "/")},
      {"POST /a//b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b?x=1\r\nDate: D\r\n"
       "Content-Length: 0\r\n\r\n"},
      // HEAD: the head of the GET reply, its length included, without the body.
      {"HEAD /a//b HTTP/1.1\r\nHost: x\r\n\r\n", withoutBody(html("/a/b", "/a/b"))},
      {"CONNECT host:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    RawClient c(port());
    c.send(tc.request);
    EXPECT_EQ(normalised(c.readReply(tc.request.starts_with("HEAD"))), tc.reply);
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, HandlerSeesCanonicalPathsAndConnectPathsUnchanged) {
  // No behaviour is set, so the default one writes nothing; the request still gets a 200.
  for (const char* target : {"/", "/any/path", "/x/y"}) {
    RawClient c(port());
    c.send(std::string("DELETE ") + target + " HTTP/1.1\r\nHost: whatever\r\n\r\n");
    EXPECT_TRUE(c.readReply().starts_with("HTTP/1.1 200 OK")) << target;
    EXPECT_EQ(lastPath(), target);
  }
  RawClient c(port());
  // The path that redirects for other methods is handed to the handler as sent when a CONNECT
  // names it.
  c.send("CONNECT /a//b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readReply().starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(lastPath(), "/a//b");
}

TEST_F(ServerTest, AsteriskTarget) {
  RawClient c(port());
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(normalised(c.readReply()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n");
  RawClient g(port());
  g.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(
      normalised(g.readReply()),
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(g.closedByPeer());
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, OptionsAsteriskDropsAtMost4096BodyBytes) {
  struct Case {
    const char* name;
    std::string request;
    std::string connection;  // the Connection value, "" when absent
    bool staysOpen;
  };
  auto post = [](size_t n) {
    return "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'b');
  };
  auto chunked = [](size_t n) {
    return "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           http::chunkHeader(n) + std::string(n, 'b') + "\r\n0\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {"the limit", post(4096), "", true},
      {"one byte over", post(4097), "close", false},
      {"far over", post(5000), "close", false},
      {"chunked, the limit", chunked(4096), "", true},
      {"chunked, one byte over", chunked(4097), "close", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port());
    c.send(tc.request);
    std::string reply = c.readReply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(RawClient::header(reply, "Content-Length"), "0");
    EXPECT_EQ(RawClient::header(reply, "Connection"), tc.connection);
    expectKeptOrClosed(c, tc.staysOpen, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  }
}

TEST_F(ServerTest, ACallerThatKeepsQuietKeepsEveryByte) {
  // Past the grace, a wait for a head with nothing buffered is given up and goes on without
  // a buffer; a head whose first part came then waits with it for the rest, however long.
  const auto quiet = 2 * http::kQuietGrace + std::chrono::milliseconds(500);
  RawClient c(port());
  c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readReply().starts_with("HTTP/1.1 200 OK\r\n"));
  std::this_thread::sleep_for(quiet);
  c.send("GET /two HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(quiet);
  c.send("st: x\r\n\r\nGET /three HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readReply().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(c.readReply().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(lastPath(), "/three");
  EXPECT_EQ(calls_, 3);
}

TEST_F(ServerTest, PipelinedRequestsAreServedInOrder) {
  behaviour_ = [](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
    std::string body;
    if (req.body) body = "body:";
    while (req.body) {
      auto piece = co_await req.body->read();
      if (!piece || piece->empty()) break;
      body.append(*piece);
    }
    co_await w.write(req.path + " " + body);
  };
  RawClient c(port());
  c.send(
      "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /two HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /three HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readReply().ends_with("\r\n\r\n/one body:hello"));
  EXPECT_TRUE(c.readReply().ends_with("\r\n\r\n/two body:abc"));
  EXPECT_TRUE(c.readReply().ends_with("\r\n\r\n/three "));
}

TEST_F(ServerTest, UnreadBodyIsDrainedUpToTheLimit) {
  writes({"ok"});
  {
    RawClient c(port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n" +
           std::string(262143, 'b'));
    std::string reply = c.readReply();
    EXPECT_EQ(RawClient::header(reply, "Connection"), "");
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.readReply().starts_with("HTTP/1.1 200 OK"));
  }
  {
    RawClient c(port());
    // No body byte is sent, yet the reply must come: the declared length alone is enough to decide
    // to close. Waiting for the body first would leave both sides waiting.
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n");
    std::string reply = c.readReply();
    EXPECT_EQ(RawClient::header(reply, "Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

// A body the handler closed unread: closing it drains at most 262,144 bytes. Draining
// exactly that many gives the connection up without announcing it; a body left over after
// the close is announced with "Connection: close".
TEST_F(ServerTest, BodyClosedUnreadIsDrainedUpToTheLimit) {
  behaviour_ = [](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
    if (req.body) req.body->close();
    co_await w.write("ok");
  };
  struct Case {
    const char* name;
    std::string request;
    std::string connection;  // the Connection value, "" when absent
    bool staysOpen;
  };
  auto post = [](size_t declared, size_t sent) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) +
           "\r\n\r\n" + std::string(sent, 'b');
  };
  const std::string chunkedHead =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"one byte under", post(262143, 262143), "", true},
      {"exactly the limit", post(262144, 262144), "", false},
      {"one byte over", post(262145, 0), "close", false},
      // The drain stops at the limit, before the chunked body's end.
      {"chunked, one byte over",
       chunkedHead + http::chunkHeader(262145) + std::string(262145, 'b') + "\r\n0\r\n\r\n",
       "close", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port());
    c.send(tc.request);
    std::string reply = c.readReply();
    EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
    EXPECT_EQ(RawClient::header(reply, "Connection"), tc.connection);
    expectKeptOrClosed(c, tc.staysOpen, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
}

// A body whose reader gives up a read that waits for the caller, as a forward does once its
// backend has answered: the rest of the body is dealt with as for a body nobody closed. With
// 262,144 or more bytes declared still to come none are read: the reply goes out at once,
// while the caller withholds them, and the connection closes after it. A smaller rest is read
// and dropped when it comes, and the connection stays open.
TEST_F(ServerTest, ReadGivenUpWhileItWaitsLeavesTheRestToTheLimits) {
  enum class GiveUp { closedDuringTheRead, leftWaitingByTheHandler };
  constexpr size_t kPrefix = 1000;  // sent with the head and read before the read given up
  behaviour_ = [](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
    if (!req.body) {  // the next request on a connection kept
      co_await w.write("next");
      co_return;
    }
    size_t got = 0;
    while (got < kPrefix) {
      auto piece = co_await req.body->read();
      if (!piece || piece->empty()) break;
      got += piece->size();
    }
    // The read that waits for the rest, on a task of its own, started at once.
    auto ex = co_await asio::this_coro::executor;
    struct Waiting {
      explicit Waiting(runtime::Executor ex) : ended(ex, runtime::SteadyTimer::time_point::max()) {}
      bool done = false;
      std::string outcome;
      runtime::SteadyTimer ended;
    };
    auto waiting = std::make_shared<Waiting>(ex);
    asio::co_spawn(
        ex,
        [body = req.body, waiting]() -> runtime::Task<void> {
          auto piece = co_await body->read();
          waiting->outcome = piece ? "a piece" : piece.error().text;
          waiting->done = true;
          waiting->ended.cancel();
        },
        asio::detached);
    if (req.path == "/left-waiting") {
      co_await w.write("left waiting");
      co_return;
    }
    req.body->close();
    if (!waiting->done) co_await waiting->ended.async_wait(runtime::kAwaitOp);
    co_await w.write(waiting->outcome);
  };
  struct Case {
    const char* name;
    bool chunked;  // the rest declared by the chunk being read, not by Content-Length
    size_t unread;
    bool readLater;  // the rest is read once it comes, and the connection kept
  };
  const std::vector<Case> cases = {
      {"length, one byte under the limit", false, 262143, true},
      {"length, the limit", false, 262144, false},
      {"length, one byte over", false, 262145, false},
      {"length, ten million", false, 10000000, false},
      {"chunk, one byte under the limit", true, 262143, true},
      {"chunk, the limit", true, 262144, false},
      {"chunk, ten million", true, 10000000, false},
  };
  for (GiveUp how : {GiveUp::closedDuringTheRead, GiveUp::leftWaitingByTheHandler}) {
    bool closed = how == GiveUp::closedDuringTheRead;
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (closed ? ", closed" : ", left waiting"));
      std::string head = std::string("POST ") + (closed ? "/closed" : "/left-waiting") +
                         " HTTP/1.1\r\nHost: x\r\n";
      std::string rest(tc.unread, 'b');
      if (tc.chunked) {
        head += "Transfer-Encoding: chunked\r\n\r\n" + http::chunkHeader(kPrefix + tc.unread);
        rest += "\r\n0\r\n\r\n";
      } else {
        head += "Content-Length: " + std::to_string(kPrefix + tc.unread) + "\r\n\r\n";
      }
      RawClient c(port());
      c.send(head + std::string(kPrefix, 'a'));
      std::string reply;
      if (tc.readLater) {
        // The server waits for the rest, which it reads: no reply until it comes.
        EXPECT_EQ(c.readReply(false, std::chrono::milliseconds(300)), "");
        c.send(rest);
        reply = c.readReply();
      } else {
        // Nothing of the rest is sent before the reply has come.
        reply = c.readReply(false, std::chrono::seconds(10));
      }
      std::string body = closed ? std::string(http::kReadOnClosedBody) : "left waiting";
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + body)) << reply;
      EXPECT_EQ(RawClient::header(reply, "Connection"), tc.readLater ? "" : "close");
      expectKeptOrClosed(c, tc.readLater, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    }
  }
}

// A chunked body left unread declares its length chunk by chunk: the drain after the reply
// stops at a chunk that puts the end out of its reach, and the reply does not wait for it.
TEST_F(ServerTest, DrainOfAChunkedBodyStopsAtAChunkOutOfReach) {
  writes({"ok"});
  RawClient c(port());
  c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
         http::chunkHeader(1000) + std::string(1000, 'a') + "\r\n");
  // The drain has read the first chunk and waits for the next.
  EXPECT_EQ(c.readReply(false, std::chrono::milliseconds(300)), "");
  c.send(http::chunkHeader(10000000) + std::string(1000, 'b'));
  std::string reply = c.readReply(false, std::chrono::seconds(10));
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
  EXPECT_EQ(RawClient::header(reply, "Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

// The drain of an unread chunked body stops at its limit inside a piece that also holds the
// body's end: the bytes after the limit are body, never the next request.
TEST_F(ServerTest, ChunkedBodyCutByTheDrainIsNeverReadAsARequest) {
  // The path is echoed so that an answer to the inner request would be recognisable as "path
  // /smuggled".
  behaviour_ = [](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
    co_await w.write("path " + req.path);
  };
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // The drain stops after 262144 bytes and the inner request starts at 262145 + pad, so the cut
  // falls 1 to 9 bytes before it. This varies what a wrongly continued parse would meet first.
  for (size_t pad = 0; pad <= 8; ++pad) {
    SCOPED_TRACE(pad);
    std::string data = std::string(262145 + pad, 'b') + inner;
    RawClient c(port());
    c.send("POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           http::chunkHeader(data.size()) + data + "\r\n0\r\n\r\n");
    // Reading to the close collects whatever the server sends; ending in the first path shows that
    // no second reply followed.
    std::string all = c.readUntilClose();
    EXPECT_TRUE(all.ends_with("\r\n\r\npath /first")) << all;
    EXPECT_EQ(RawClient::header(all, "Connection"), "close");
  }
}

// Dropping a chunked body stops at the limit even when the same read brought the body's end:
// the connection must not be kept with the rest of that read taken for the next request.
TEST_F(ServerTest, UnreadChunkedBodyOverTheLimitCloses) {
  writes({"ok"});
  RawClient c(port());
  // The data runs 1000 bytes past the limit, and a valid GET follows the body directly. Here the
  // handler leaves the body alone, so the server does the dropping after it, not the handler's
  // close().
  constexpr size_t kData = 262144 + 1000;
  std::string body = http::chunkHeader(kData) + std::string(kData, 'b') + "\r\n0\r\n\r\n";
  c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
         "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = c.readReply();
  EXPECT_EQ(RawClient::header(reply, "Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

// The data of chunks that have arrived together is read as one piece, however small the
// chunks: whoever passes the body on then writes once, not once per chunk.
TEST_F(ServerTest, ChunksArrivedTogetherAreOnePiece) {
  behaviour_ = [](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
    std::string sizes;
    for (;;) {
      auto piece = co_await req.body->read();
      if (!piece || piece->empty()) break;
      // The sizes of the pieces are the reply, which makes the grouping of the chunks visible to
      // the client.
      sizes += std::to_string(piece->size()) + " ";
    }
    co_await w.write(sizes);
  };
  RawClient c(port());
  std::string chunks;
  for (int i = 0; i < 100; ++i) chunks += "1\r\nx\r\n";
  c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
  // Without the pause both sends could arrive in one read and give a single piece of 105.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the rest in a later read
  // The extension ";a=b" is not data. The chunks of 2 and 3 bytes join into one piece of 5, and
  // the zero chunk ends the body without adding a piece.
  c.send("2;a=b\r\nyz\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_TRUE(c.readReply().ends_with("\r\n\r\n100 5 "));
}

TEST_F(ServerTest, ExpectContinueIsSentOnFirstBodyRead) {
  behaviour_ = [](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
    auto piece = co_await req.body->read();
    // (a conditional expression inside co_await trips a g++ 12 code generation fault)
    std::string text = "error";
    if (piece) text = *piece;
    co_await w.write(text);
  };
  RawClient c(port());
  // The body is held back until the interim reply arrives. The handler's read has to trigger that
  // reply, or client and handler would wait for each other.
  c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The interim reply is a head without a body, hence the flag that is also used for HEAD.
  EXPECT_EQ(c.readReply(true), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abc");
  EXPECT_TRUE(c.readReply().ends_with("\r\n\r\nabc"));

  RawClient e(port());
  // An expectation other than 100-continue is refused before routing, even though the body is
  // already there; calls_ stays at the one call from the first connection.
  e.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: something-else\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(normalised(e.readReply()),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(e.closedByPeer());
  EXPECT_EQ(calls_, 1);
}

TEST_F(ServerTest, HandlerFailureClosesOnlyThatConnection) {
  behaviour_ = [](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
    // Thrown before anything is written, so the client sees a close without a single byte, not an
    // error reply.
    if (req.path == "/boom") throw std::runtime_error("boom");
    co_await w.write("fine");
  };
  RawClient bad(port());
  bad.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bad.readUntilClose(), "");
  RawClient good(port());
  good.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(good.readReply().ends_with("fine"));
}

TEST_F(ServerTest, HeaderNamesAreCanonicalAndHostIsSeparate) {
  behaviour_ = [](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
    std::string s = "host=" + req.host + ";";
    for (const auto& f : req.headers)
      for (std::string_view v : f.values) s.append(f.name).append("=").append(v).append(";");
    co_await w.write(s);
  };
  RawClient c(port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\nx-custom-header: 1\r\nPragma: no-cache\r\n\r\n");
  EXPECT_TRUE(
      c.readReply().ends_with("host=h;Cache-Control=no-cache;Pragma=no-cache;X-Custom-Header=1;"));
}

}  // namespace

namespace {

// A handler that stops reading at the last piece of a body (without the read that would
// report its end) and closes it must not leave that piece in front of the next request.
TEST_F(ServerTest, BodyClosedAfterItsLastPieceLeavesNothingBehind) {
  behaviour_ = [](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
    size_t got = 0;
    if (req.body) {
      // Counting to the declared length ends the loop on the last piece, so the extra read that
      // would return an empty piece is not made before close().
      while (got < 10) {  // the declared length of the bodies below
        auto piece = co_await req.body->read();
        if (!piece || piece->empty()) break;
        got += piece->size();
      }
      req.body->close();
    }
    co_await w.write(req.method + " " + std::to_string(got));
  };
  RawClient c(port());
  std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  c.send(post + "01234");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the body comes in two reads
  // The second read brings the last five body bytes and the next request together. If close() left
  // the piece in the buffer, parsing would go on at "56789GET", and the GET would not get its
  // reply.
  c.send("56789GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readReply().ends_with("\r\n\r\nPOST 10"));
  EXPECT_TRUE(c.readReply().ends_with("\r\n\r\nGET 0"));
}

}  // namespace

namespace {

// Fewer listeners than executors: each deals its callers to its executors in turn, so every
// executor serves, and each caller stays on the executor it was dealt to.
TEST(ServerListenersTest, SharedListenersDealCallersToEveryExecutor) {
  constexpr unsigned kExecutors = 3;
  for (unsigned listeners : {1u, 2u}) {
    SCOPED_TRACE(listeners);
    runtime::ExecutorPool pool(kExecutors);
    http::Router router;
    std::mutex mu;
    std::vector<std::thread::id> served;
    router.handle("/", [&](http::ResponseWriter&, http::Request&) -> runtime::Task<void> {
      std::lock_guard lock(mu);
      served.push_back(std::this_thread::get_id());
      co_return;
    });
    http::Server server(pool, router);
    auto listening = server.listen(0, listeners);
    ASSERT_TRUE(listening) << listening.error().text;
    asio::co_spawn(pool.at(0), server.serve(), asio::detached);
    pool.start();
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> callers;
    for (unsigned i = 0; i < 4 * kExecutors; ++i) {
      callers.push_back(std::make_unique<RawClient>(server.port()));
      ASSERT_TRUE(callers.back()->send(get));
      EXPECT_TRUE(callers.back()->readReply().starts_with("HTTP/1.1 200 OK\r\n"));
    }
    // A second request on each connection runs where its first did.
    for (auto& c : callers) {
      ASSERT_TRUE(c->send(get));
      EXPECT_TRUE(c->readReply().starts_with("HTTP/1.1 200 OK\r\n"));
    }
    pool.stop();
    ASSERT_EQ(served.size(), 8 * kExecutors);
    // With one listener the dealing alone decides; with more, the kernel's spreading too.
    std::set<std::thread::id> threads(served.begin(), served.end());
    if (listeners == 1) {
      EXPECT_EQ(threads.size(), kExecutors);
    }
    for (size_t i = 0; i < callers.size(); ++i)
      EXPECT_EQ(served[callers.size() + i], served[i]) << "caller " << i;
  }
}

}  // namespace
