// https URLs to a backend that picks HTTP/2 by ALPN: the request as a stream (its head as the
// backend reads it), concurrent requests on one connection within the backend's stream limit,
// a body held back by flow control on one stream while another stream is answered, GOAWAY
// with requests the backend never processed sent again together on a new connection, and a
// stream reset in the middle of a reply body. Hostile backends, frame by frame: replies the
// library rejects told apart from resets the server sent, connection errors with their
// reason, and a server that allows no streams.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http/client/h2_pool.h"
#include "http/client/h2_session.h"
#include "runtime/task.h"
#include "tests/integration/client_tls_fixture.h"
#include "tests/integration/test_h2.h"

namespace {

using namespace testing_client;
using testing_h2::H2Peer;
using testing_h2::H2PeerOptions;

class ClientH2Test : public ClientTlsFixture {
 protected:
  template <typename Peer>
  std::string key(const Peer& p) {
    return "https|localhost|" + std::to_string(p.port()) + "|";
  }
  http::H2Sessions::Lease leaseFor(const std::string& k) {
    std::optional<http::H2Sessions::Lease> lease;
    asio::co_spawn(
        io, [&]() -> runtime::Task<void> { lease = co_await pool().h2().lease(k); },
        asio::detached);
    runUntil([&] { return lease.has_value(); }, kExchangeLimit);
    return lease.value_or(http::H2Sessions::Lease{});
  }
  // A GET as a stream of `session` (a stream leased for it).
  struct StreamOutcome {
    http::Result<http::ClientResponse> result = http::makeError("not finished");
    http::Exchange req;
  };
  StreamOutcome streamGet(std::shared_ptr<http::H2Session> session, std::string target) {
    http::HeaderMap fields;
    http::OutgoingHead head;
    head.method = "GET";
    head.target = target;
    head.hostPort = "localhost";
    head.headers = &fields;
    StreamOutcome o;
    o.req.head = &head;
    o.req.scheme = "https";
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> runtime::Task<void> {
          co_await session->exchange(o.req, clientSettings);
          o.result = std::move(o.req.reply);
          done = true;
        },
        asio::detached);
    runUntil([&] { return done; }, kExchangeLimit);
    o.req.head = nullptr;
    return o;
  }
};

TEST_F(ClientH2Test, RequestGoesAsAStreamWithItsHeadMapped) {
  H2Peer peer(ca.leaf("DNS:localhost"));
  auto o = run(get(peer.url("/api?q=1"), {{"Connection", "keep-alive, X-Hop"},
                                          {"Keep-Alive", "timeout=5"},
                                          {"Upgrade", "websocket"},
                                          {"Te", "trailers"},
                                          {"X-Multi", "a"},
                                          {"X-Multi", " b\r\n"},
                                          {"Authorization", "Basic eA=="}}));
  EXPECT_EQ(o.sendError.value_or(""), "");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "h2 /api?q=1 0");
  auto seen = peer.answered();
  ASSERT_EQ(seen.size(), 1u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen[0].second.fields,
            (Fields{{":method", "GET"},
                    {":scheme", "https"},
                    {":authority", "localhost:" + std::to_string(peer.port())},
                    {":path", "/api?q=1"},
                    {"user-agent", std::string(http::kDefaultUserAgent)},
                    {"authorization", "Basic eA=="},
                    {"te", "trailers"},
                    {"x-multi", "a"},
                    {"x-multi", "b"},
                    {"accept-encoding", "gzip"}}));
}

TEST_F(ClientH2Test, ConcurrentRequestsShareOneConnectionUpToTheStreamLimit) {
  // Eight at once against a limit of four: the first connection's streams fill, and the rest
  // wait for a stream or go on a second connection; never one connection per request.
  H2Peer peer(ca.leaf("DNS:localhost"), {.maxStreams = 4});
  ASSERT_EQ(run(get(peer.url("/warm"))).body, "h2 /warm 0");
  std::vector<Req> reqs;
  for (int i = 0; i < 8; ++i) reqs.push_back(get(peer.url("/r" + std::to_string(i))));
  auto outs = runAll(std::move(reqs));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(outs[i].sendError.value_or(""), "") << i;
    EXPECT_EQ(outs[i].body, "h2 /r" + std::to_string(i) + " 0");
  }
  EXPECT_LE(peer.connections(), 3);
  // Idle limits count connections: at most two stay open for the key.
  EXPECT_LE(pool().h2().sessionCount(key(peer)), 2u);
  EXPECT_EQ(pool().idleCount(), 0u);  // none of them is an HTTP/1 connection
}

TEST_F(ClientH2Test, IdleSessionsCountAgainstThePoolsIdleLimits) {
  settings.maxIdlePerKey = 1;
  settings.maxIdle = 1;
  H2Peer a(ca.leaf("DNS:localhost"), {.maxStreams = 2}), b(ca.leaf("DNS:localhost"));
  // Once the first connection has told its limit, the requests beyond it open more.
  ASSERT_EQ(run(get(a.url("/warm"))).body, "h2 /warm 0");
  std::vector<Req> reqs;
  for (int i = 0; i < 6; ++i) reqs.push_back(get(a.url("/a")));
  for (auto& o : runAll(std::move(reqs))) EXPECT_EQ(o.body, "h2 /a 0");
  EXPECT_GE(a.connections(), 2);
  EXPECT_EQ(pool().h2().sessionCount(key(a)), 1u);
  EXPECT_EQ(run(get(b.url("/b"))).body, "h2 /b 0");
  // One idle connection in all: the other key's went when this one became idle.
  EXPECT_EQ(pool().h2().sessionCount(key(a)) + pool().h2().sessionCount(key(b)), 1u);

  // The HTTP/1 pool's idle connections count in the same total, whichever went idle first.
  ScriptedPeer plain(
      answering([](const std::string&) { return "HTTP/1.1 204 No Content\r\n\r\n"; }));
  transport.reset();
  ASSERT_EQ(run(get(b.url("/b"))).body, "h2 /b 0");
  ASSERT_EQ(run(get(plain.url())).status, 204);
  EXPECT_EQ(pool().idleCount(), 0u);
  EXPECT_EQ(pool().h2().sessionCount(key(b)), 1u);
  transport.reset();
  ASSERT_EQ(run(get(plain.url())).status, 204);
  ASSERT_EQ(run(get(b.url("/b"))).body, "h2 /b 0");
  EXPECT_EQ(pool().idleCount(), 1u);
  EXPECT_TRUE(runUntil([&] { return pool().h2().sessionCount(key(b)) == 0; }, kExchangeLimit));
}

TEST_F(ClientH2Test, FirstRequestsAtOnceWaitForTheFirstConnection) {
  H2Peer peer(ca.leaf("DNS:localhost"), {.holdUntilOpen = 5});
  std::vector<Req> reqs;
  for (int i = 0; i < 5; ++i) reqs.push_back(get(peer.url("/r" + std::to_string(i))));
  auto outs = runAll(std::move(reqs));
  for (auto& o : outs) EXPECT_EQ(o.sendError.value_or(""), "");
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ClientH2Test, RequestsFromTwoThreadsShareTheSession) {
  // The session lives on one thread's executor; requests from the other reach it through its
  // lock and are woken through their own executor.
  H2Peer peer(ca.leaf("DNS:localhost"));
  ASSERT_EQ(run(get(peer.url("/warm"))).body, "h2 /warm 0");
  constexpr int kEach = 10;
  asio::io_context other;
  std::deque<Outcome> outs(2 * kEach);
  std::atomic<int> finished{0};
  for (int i = 0; i < 2 * kEach; ++i) {
    asio::io_context& on = i % 2 ? other : io;
    asio::co_spawn(
        on,
        exchange(pool(), clientSettings, nullptr, get(peer.url("/t" + std::to_string(i))), outs[i]),
        [&finished](std::exception_ptr) { ++finished; });
  }
  auto guard = asio::make_work_guard(other);
  std::thread t([&] { other.run_for(kExchangeLimit); });
  runUntil([&] { return finished == 2 * kEach; }, kExchangeLimit);
  guard.reset();
  other.stop();
  t.join();
  for (int i = 0; i < 2 * kEach; ++i) EXPECT_EQ(outs[i].body, "h2 /t" + std::to_string(i) + " 0");
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ClientH2Test, SlowlyReadBodyHoldsOnlyItsOwnStream) {
  H2Peer peer(ca.leaf("DNS:localhost"), {.slowPath = true});
  ASSERT_EQ(run(get(peer.url("/warm"))).body, "h2 /warm 0");
  constexpr size_t kPieces = 64, kPiece = 16 * 1024;
  auto body =
      std::make_shared<PiecesBody>(std::vector<std::string>(kPieces, std::string(kPiece, 'x')));
  Req post = get(peer.url("/slow"));
  post.method = "POST";
  post.body = body;
  // The peer lets the POST's body in only once /fast is answered: /fast must get through
  // while the POST's stream waits for its window.
  auto outs = runAll({std::move(post), get(peer.url("/fast"))});
  EXPECT_EQ(outs[0].sendError.value_or(""), "");
  EXPECT_EQ(outs[0].body, "h2 /slow " + std::to_string(kPieces * kPiece));
  EXPECT_EQ(outs[1].body, "h2 /fast 0");
  EXPECT_TRUE(body->closed());
  auto seen = peer.answered();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].first, "/fast");
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ClientH2Test, GoAwayResendsWhatTheBackendNeverProcessedOnOneNewConnection) {
  // Stream 1 warms the connection up; the requests sent at once go as streams 3, 5, 7, ... of
  // it, and the backend processes those up to the GOAWAY's last stream. The others, never
  // processed, go again, together on one new connection (a POST with a body among them would
  // not: a body is never sent twice).
  struct Case {
    const char* name;
    int requests;
    int32_t goAwayLast;
    size_t holdUntilOpen;  // all at once on the first connection: none answered before GOAWAY
  };
  std::vector<Case> cases = {
      {"two of four processed", 4, 5, 0},
      {"none of twenty", 20, 1, 20},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.reset();
    H2Peer peer(ca.leaf("DNS:localhost"), {.goAwayAt = c.requests + 1,
                                           .goAwayLast = c.goAwayLast,
                                           .holdUntilOpen = c.holdUntilOpen,
                                           .answerFirst = true});
    ASSERT_EQ(run(get(peer.url("/warm"))).body, "h2 /warm 0");
    std::vector<Req> reqs;
    std::map<std::string, int> want{{"/warm", 1}};
    for (int i = 0; i < c.requests; ++i) {
      std::string path = "/r" + std::to_string(i);
      reqs.push_back(get(peer.url(path)));
      want[path] = 1;
    }
    for (auto& o : runAll(std::move(reqs))) EXPECT_EQ(o.sendError.value_or(""), "");
    std::map<std::string, int> times;
    for (auto& [path, r] : peer.answered()) ++times[path];
    EXPECT_EQ(times, want);
    EXPECT_EQ(peer.connections(), 2);
  }
}

TEST_F(ClientH2Test, RequestsRefusedAgainGoAgainOnTheNextConnection) {
  // Each connection processes five streams (1 to 9) and goes away: twenty requests at once
  // take four connections, all of them answered once; not one connection per refusal.
  H2Peer peer(ca.leaf("DNS:localhost"), {.goAwayAt = 5, .goAwayLast = 9, .goAwayOnEach = true});
  std::vector<Req> reqs;
  std::map<std::string, int> want;
  for (int i = 0; i < 20; ++i) {
    std::string path = "/r" + std::to_string(i);
    reqs.push_back(get(peer.url(path)));
    want[path] = 1;
  }
  for (auto& o : runAll(std::move(reqs))) EXPECT_EQ(o.sendError.value_or(""), "");
  std::map<std::string, int> times;
  for (auto& [path, r] : peer.answered()) ++times[path];
  EXPECT_EQ(times, want);
  EXPECT_EQ(peer.connections(), 4);
}

TEST_F(ClientH2Test, GoAwayFailsAnUnprocessedRequestWithABody) {
  H2Peer peer(ca.leaf("DNS:localhost"), {.goAwayAt = 3, .goAwayLast = 3});
  ASSERT_EQ(run(get(peer.url("/warm"))).body, "h2 /warm 0");
  Req post = get(peer.url("/p"));
  post.method = "POST";
  post.body = std::make_shared<PiecesBody>(std::vector<std::string>{"data"});
  auto outs = runAll({get(peer.url("/g")), std::move(post)});
  EXPECT_EQ(outs[0].sendError.value_or(""), "");
  EXPECT_EQ(outs[0].readError.value_or(""), "");
  EXPECT_EQ(outs[0].body, "h2 /g 0");
  EXPECT_EQ(
      outs[1].sendError.value_or(""),
      "Post \"" + peer.url("/p") + "\": http2: the server is going away (GOAWAY, last stream 3)");
}

TEST_F(ClientH2Test, SessionGoneBetweenLeaseAndRequestCountsAsNothingWrittenOnAUsedConnection) {
  std::string k;
  http::H2Sessions::Lease lease;
  {
    H2Peer peer(ca.leaf("DNS:localhost"));
    ASSERT_EQ(run(get(peer.url("/warm"))).body, "h2 /warm 0");
    k = key(peer);
    lease = leaseFor(k);
    ASSERT_TRUE(lease.session);
  }
  // The backend has gone: the session ends while the lease still holds it.
  ASSERT_TRUE(runUntil([&] { return pool().h2().sessionCount(k) == 0; }, kExchangeLimit));
  auto [got, req] = streamGet(lease.session, "/late");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::Error::Kind::nothingWritten);
  // Sent again by the resend rules: the connection had carried a request before.
  EXPECT_TRUE(req.reusedConn);
}

TEST_F(ClientH2Test, SessionEndsAtItsIdleTimeAndNothingHoldsItOnceEnded) {
  settings.idleTimeout = std::chrono::milliseconds(300);
  H2Peer idling(ca.leaf("DNS:localhost"));
  ASSERT_EQ(run(get(idling.url("/a"))).body, "h2 /a 0");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil([&] { return pool().h2().sessionCount(key(idling)) == 0; }, kExchangeLimit));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // Busy and idle again many times: the session, ended by its backend, is freed at once, not
  // when the idle time of each of those turns has run out.
  settings.idleTimeout = std::chrono::milliseconds(60000);
  transport.reset();
  std::weak_ptr<http::H2Session> weak;
  {
    H2Peer peer(ca.leaf("DNS:localhost"));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(run(get(peer.url("/b"))).body, "h2 /b 0");
    auto lease = leaseFor(key(peer));
    ASSERT_TRUE(lease.session);
    weak = lease.session;
    EXPECT_TRUE(streamGet(std::move(lease.session), "/c").result);
  }
  EXPECT_TRUE(runUntil([&] { return weak.expired(); }, kExchangeLimit));
}

TEST_F(ClientH2Test, RegistryKeepsNoEntryForKeysWithNothingLeft) {
  settings.idleTimeout = std::chrono::milliseconds(20);
  // A backend that spoke HTTP/2 and went away.
  {
    H2Peer peer(ca.leaf("DNS:localhost"));
    ASSERT_EQ(run(get(peer.url("/a"))).body, "h2 /a 0");
  }
  ASSERT_TRUE(runUntil([&] { return pool().h2().keyCount() == 0; }, kExchangeLimit));
  // Dials that failed, and keys that spoke HTTP/1.1 longer ago than the idle time.
  using Dialed = http::H2Sessions::Dialed;
  for (Dialed outcome : {Dialed::failed, Dialed::http1}) {
    for (int i = 0; i < 500; ++i) {
      std::string k = "https|h" + std::to_string(i) + "|443|";
      ASSERT_TRUE(leaseFor(k).mustDial);
      pool().h2().dialed(k, outcome);
      if (i % 50 == 0) std::this_thread::sleep_for(settings.idleTimeout);
    }
    EXPECT_LT(pool().h2().keyCount(), 200u);
  }
}

TEST_F(ClientH2Test, ReplyHeadsAreBoundedAsOnHttp1) {
  clientSettings.maxResponseHeaderBytes = 4096;
  struct Case {
    const char* name;
    H2PeerOptions peer;
    std::string error;  // empty: answered
  };
  std::vector<Case> cases = {
      {"fields within the limit", {.extraFields = 20}, ""},
      {"fields beyond it", {.extraFields = 60}, "server response headers exceeded 4096 bytes"},
      {"five interim heads", {.interimHeads = 5}, ""},
      {"six", {.interimHeads = 6}, "too many 1xx informational responses"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Peer peer(ca.leaf("DNS:localhost"), c.peer);
    auto o = run(get(peer.url("/h")));
    if (c.error.empty()) {
      EXPECT_EQ(o.sendError.value_or(""), "");
      EXPECT_EQ(o.body, "h2 /h 0");
    } else {
      EXPECT_EQ(o.sendError.value_or(""), "Get \"" + peer.url("/h") + "\": " + c.error);
    }
  }
}

TEST_F(ClientH2Test, BackendSendsOnlyAWindowAheadOfTheReader) {
  // A reply that the caller does not read yet: the backend gets to send the stream's window
  // of it (1 MiB) and waits; read, the whole of it comes.
  constexpr size_t kPad = 2 << 20, kStreamWindow = 1 << 20, kConnWindow = 16 << 20;
  H2Peer peer(ca.leaf("DNS:localhost"), {.replyPad = kPad});
  // Compared whole, never printed.
  auto whole = [&](std::string_view path) {
    return "h2 " + std::string(path) + " 0" + std::string(kPad, 'p');
  };
  ASSERT_TRUE(run(get(peer.url("/warm"))).body == whole("/warm"));
  auto unread = [&](std::string_view path) {
    auto lease = leaseFor(key(peer));
    EXPECT_TRUE(lease.session);
    auto o = streamGet(std::move(lease.session), std::string(path));
    EXPECT_TRUE(o.result);
    return o;
  };
  size_t before = peer.replyBytes();
  auto o = unread("/big");
  runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_LE(peer.replyBytes() - before, kStreamWindow);
  std::optional<http::Result<std::string>> all;
  asio::co_spawn(
      io, [&]() -> runtime::Task<void> { all = co_await http::readAll(*o.result->body); },
      asio::detached);
  ASSERT_TRUE(runUntil([&] { return all.has_value(); }, kExchangeLimit));
  ASSERT_TRUE(*all);
  EXPECT_TRUE(**all == whole("/big"));

  // Replies closed unread give the connection's window back: more of them than it holds, and
  // the connection still carries the next reply.
  before = peer.replyBytes();
  std::vector<ClientH2Test::StreamOutcome> held;
  for (size_t i = 0; i <= kConnWindow / kStreamWindow; ++i) held.push_back(unread("/held"));
  runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_LE(peer.replyBytes() - before, kConnWindow);
  held.clear();
  EXPECT_TRUE(run(get(peer.url("/again"))).body == whole("/again"));
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ClientH2Test, CallerThatGoesAwayGivesUpItsStream) {
  // The backend answers only once two requests are open on one connection, and takes one
  // at a time. The first caller gives up waiting: unless its stream is reset and its slot
  // freed, the second request goes on a connection of its own and is never answered.
  H2Peer peer(ca.leaf("DNS:localhost"), {.maxStreams = 1, .holdUntilOpen = 2});
  using namespace asio::experimental::awaitable_operators;
  Outcome gaveUp;
  bool raced = false;
  asio::co_spawn(
      io,
      [&]() -> runtime::Task<void> {
        runtime::SteadyTimer patience(io, std::chrono::milliseconds(300));
        co_await (exchange(pool(), clientSettings, nullptr, get(peer.url("/given-up")), gaveUp) ||
                  patience.async_wait(runtime::kUseTask));
        raced = true;
      },
      [](std::exception_ptr) {});
  ASSERT_TRUE(runUntil([&] { return raced; }, kExchangeLimit));
  EXPECT_EQ(pool().h2().sessionCount(key(peer)), 1u);
  auto next = run(get(peer.url("/next")));
  EXPECT_EQ(next.body, "h2 /next 0");
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ClientH2Test, StreamResetMidBodyIsTheBodysReadFailure) {
  H2Peer peer(ca.leaf("DNS:localhost"), {.resetMidBody = true});
  auto o = run(get(peer.url("/api")));
  EXPECT_EQ(o.sendError.value_or(""), "");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.readError.value_or(""), "http2: stream reset by the server: INTERNAL_ERROR");
  // The connection itself is fine: the next request takes it.
  auto again = run(get(peer.url("/api")));
  EXPECT_EQ(again.readError.value_or(""), "http2: stream reset by the server: INTERNAL_ERROR");
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ClientH2Test, ExpectContinueWaitsForTheInterimHead) {
  struct Case {
    const char* name;
    H2PeerOptions peer;
    std::chrono::milliseconds wait;  // the client's wait for the go-ahead
    size_t bodyWant;                 // what the backend received of the body
  };
  // A wait far longer than the exchange's limit shows that the 100 let the body go.
  std::vector<Case> cases = {
      {"100 then the body", {.sendContinue = true}, std::chrono::milliseconds(60000), 4},
      {"no 100 in time: the body goes anyway", {}, std::chrono::milliseconds(50), 4},
      {"the final reply first: no body",
       {.answerAtHead = true},
       std::chrono::milliseconds(60000),
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Peer peer(ca.leaf("DNS:localhost"), c.peer);
    clientSettings.continueTimeout = c.wait;
    transport.reset();
    auto body = std::make_shared<PiecesBody>(std::vector<std::string>{"da", "ta"});
    Req post = get(peer.url("/p"), {{"Expect", "100-continue"}});
    post.method = "POST";
    post.body = body;
    auto o = run(std::move(post));
    EXPECT_EQ(o.sendError.value_or(""), "");
    EXPECT_EQ(o.body, "h2 /p " + std::to_string(c.bodyWant));
    EXPECT_TRUE(body->closed());
    // A later request on the connection: whatever the client sent of the body came before it.
    EXPECT_EQ(run(get(peer.url("/after"))).body, "h2 /after 0");
    EXPECT_EQ(peer.bodyBytes(), c.bodyWant);
  }
}

TEST_F(ClientH2Test, GzipReplyIsDecodedWhenTheClientAskedForIt) {
  H2Peer peer(ca.leaf("DNS:localhost"), {.gzipReply = true});
  auto o = run(get(peer.url("/z")));
  EXPECT_EQ(o.readError.value_or(""), "");
  EXPECT_EQ(o.body, "h2 /z 0");
  EXPECT_FALSE(o.headers.has("Content-Encoding"));
  // The caller's own Accept-Encoding: the bytes as they came.
  auto raw = run(get(peer.url("/z"), {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(raw.headers.first("Content-Encoding"), "gzip");
  EXPECT_NE(raw.body, "h2 /z 0");
}

// Hostile backends, frame by frame.
using testing_h2::RawH2Conn;
using testing_h2::RawH2Peer;
namespace frames = testing_h2::frames;
using Reply = std::function<void(RawH2Conn&, uint32_t stream)>;

// A backend that gives its SETTINGS and answers the first request with `reply`.
RawH2Peer::Script answerWith(Reply reply) {
  return [reply](RawH2Conn& c, int) {
    c.send(frames::settingsFrame());
    if (uint32_t s = c.nextRequest()) reply(c, s);
  };
}

TEST_F(ClientH2Test, InvalidRepliesAreToldApartFromResetsByTheServer) {
  using namespace frames;
  struct Case {
    const char* name;
    Reply reply;
    bool atRead;           // the reply head came: the body's read fails
    std::string error;     // the cause
    uint32_t clientReset;  // the RST_STREAM code the client sent; 0: none
  };
  const std::string invalid = "http2: invalid reply from the server: ";
  std::vector<Case> cases = {
      {"DATA beyond content-length",
       [](RawH2Conn& c, uint32_t s) {
         c.send(headers(s, {{":status", "200"}, {"content-length", "3"}}));
         c.send(data(s, "hello", kEndStream));
       },
       true, invalid + "DATA beyond the declared content-length", 1},
      {"DATA short of content-length",
       [](RawH2Conn& c, uint32_t s) {
         c.send(headers(s, {{":status", "200"}, {"content-length", "10"}}));
         c.send(data(s, "hello", kEndStream));
       },
       true, invalid + "DATA short of the declared content-length", 1},
      {"a head that ends the stream before its content-length",
       [](RawH2Conn& c, uint32_t s) {
         c.send(headers(s, {{":status", "200"}, {"content-length", "5"}}, kEndStream));
       },
       false, invalid + "DATA short of the declared content-length", 1},
      {"DATA on a 204",
       [](RawH2Conn& c, uint32_t s) {
         c.send(headers(s, {{":status", "204"}}));
         c.send(data(s, "x", kEndStream));
       },
       true, invalid + "DATA on a reply that has no body", 1},
      {"DATA after an interim head",
       [](RawH2Conn& c, uint32_t s) {
         c.send(headers(s, {{":status", "103"}}));
         c.send(data(s, "x", kEndStream));
       },
       false, invalid + "DATA before the final reply head", 1},
      {"1xx with END_STREAM",
       [](RawH2Conn& c, uint32_t s) {
         c.send(headers(s, {{":status", "103"}}, kEndStream));
       },
       false, invalid + "an interim (1xx) reply that ends the stream", 1},
      {"no :status",
       [](RawH2Conn& c, uint32_t s) {
         c.send(headers(s, {{"x-a", "b"}}, kEndStream));
       },
       false, invalid + "reply without a valid :status", 1},
      {"a :status that is not three digits",
       [](RawH2Conn& c, uint32_t s) {
         c.send(headers(s, {{":status", "2x0"}}, kEndStream));
       },
       false, invalid + "reply without a valid :status", 1},
      {"a connection-specific field",
       [](RawH2Conn& c, uint32_t s) {
         c.send(headers(s, {{":status", "200"}, {"connection", "close"}}, kEndStream));
       },
       false, invalid + "a header field that is malformed or not allowed in HTTP/2", 1},
      {"trailers without END_STREAM",
       [](RawH2Conn& c, uint32_t s) {
         c.send(headers(s, {{":status", "200"}}));
         c.send(data(s, "x"));
         c.send(headers(s, {{"x-t", "1"}}));
       },
       true, invalid + "trailers that do not end the stream", 1},
      {"a reset the server sent",
       [](RawH2Conn& c, uint32_t s) { c.send(frame(kRstStream, kNone, s, u32(1))); }, false,
       "http2: stream reset by the server: PROTOCOL_ERROR", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.reset();
    RawH2Peer peer(ca.leaf("DNS:localhost"), answerWith(c.reply));
    auto o = run(get(peer.url("/h")));
    if (c.atRead) {
      EXPECT_EQ(o.sendError.value_or(""), "");
      EXPECT_EQ(o.readError.value_or(""), c.error);
    } else {
      EXPECT_EQ(o.sendError.value_or(""), "Get \"" + peer.url("/h") + "\": " + c.error);
    }
    // The client reset the stream itself, and kept the connection.
    using Resets = std::vector<std::pair<uint32_t, uint32_t>>;
    Resets want = c.clientReset ? Resets{{1, c.clientReset}} : Resets{};
    runUntil([&] { return peer.said().resets().size() >= want.size(); }, kExchangeLimit);
    EXPECT_EQ(peer.said().resets(), want);
    EXPECT_EQ(pool().h2().sessionCount(key(peer)), 1u);
  }
}

TEST_F(ClientH2Test, ConnectionErrorsKeepTheirReason) {
  using namespace frames;
  struct Case {
    const char* name;
    RawH2Peer::Script script;
    bool atRead;
    std::string error;
    uint32_t goAway;  // the error code of the client's GOAWAY
  };
  const std::string failed = "http2: session failed: ";
  std::vector<Case> cases = {
      {"PUSH_PROMISE with push disabled", answerWith([](RawH2Conn& c, uint32_t s) {
         c.send(frame(kPushPromise, kEndHeaders, s,
                      u32(2) + block({{":method", "GET"},
                                      {":scheme", "https"},
                                      {":authority", "localhost"},
                                      {":path", "/pushed"}})));
       }),
       false, failed + "protocol error: PUSH_PROMISE: push disabled", 1},
      {"PING of 7 bytes",
       answerWith([](RawH2Conn& c, uint32_t) { c.send(frame(kPing, kNone, 0, "1234567")); }), false,
       failed + "frame size error", 6},
      {"DATA longer than the frame size", answerWith([](RawH2Conn& c, uint32_t s) {
         c.send(headers(s, {{":status", "200"}}));
         c.send(data(s, std::string(16385, 'x')));
       }),
       true, failed + "frame size error: too large frame size", 6},
      {"WINDOW_UPDATE of 0",
       answerWith([](RawH2Conn& c, uint32_t) { c.send(frame(kWindowUpdate, kNone, 0, u32(0))); }),
       false, failed + "protocol error: WINDOW_UPDATE: window_size_increment == 0", 1},
      {"DATA before any head",
       answerWith([](RawH2Conn& c, uint32_t s) { c.send(data(s, "x", kEndStream)); }), false,
       failed + "protocol error: DATA: stream not opened", 1},
      {"HTTP/1.1 after ALPN chose h2",
       [](RawH2Conn& c, int) {
         c.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
         c.nextRequest();
       },
       false, failed + "protocol error: an HTTP/1 reply after the server chose h2", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.reset();
    RawH2Peer peer(ca.leaf("DNS:localhost"), c.script);
    auto o = run(get(peer.url("/h")));
    if (c.atRead) {
      EXPECT_EQ(o.sendError.value_or(""), "");
      EXPECT_EQ(o.readError.value_or(""), c.error);
    } else {
      EXPECT_EQ(o.sendError.value_or(""), "Get \"" + peer.url("/h") + "\": " + c.error);
    }
    runUntil([&] { return !peer.said().goAways().empty(); }, kExchangeLimit);
    auto goAways = peer.said().goAways();
    ASSERT_EQ(goAways.size(), 1u);
    EXPECT_EQ(goAways[0].first, c.goAway);
  }
}

TEST_F(ClientH2Test, DataBeyondAWindowSaysWhichWindow) {
  // Replies that the caller does not read yet, sent whatever the windows: 1 MiB and a little
  // on one stream passes its window; a little under 1 MiB on each of 17 streams passes the
  // connection's 16 MiB.
  using namespace frames;
  struct Case {
    const char* name;
    int streams;
    int frames;  // of 16 KiB on each stream
    std::string error;
  };
  std::vector<Case> cases = {
      {"stream window", 1, 65,
       "http2: invalid reply from the server: DATA beyond the stream's flow-control window"},
      {"connection window", 17, 61,
       "http2: session failed: flow control error: DATA beyond the connection's flow-control "
       "window"},
  };
  const std::string piece(16384, 'x');
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.reset();
    RawH2Peer peer(ca.leaf("DNS:localhost"), [&](RawH2Conn& conn, int) {
      conn.send(settingsFrame());
      conn.send(headers(conn.nextRequest(), {{":status", "200"}}, kEndStream));  // the warm-up
      for (int i = 0; i < c.streams; ++i) {
        uint32_t s = conn.nextRequest();
        if (!s) return;
        conn.send(headers(s, {{":status", "200"}}));
        for (int j = 0; j < c.frames; ++j) conn.send(data(s, piece));
      }
    });
    ASSERT_EQ(run(get(peer.url("/warm"))).sendError.value_or(""), "");
    std::vector<StreamOutcome> held;
    for (int i = 0; i < c.streams; ++i) {
      auto lease = leaseFor(key(peer));
      ASSERT_TRUE(lease.session);
      held.push_back(streamGet(std::move(lease.session), "/unread"));
      ASSERT_TRUE(held.back().result);
    }
    // Read only once the client has said no: reading gives the windows back.
    ASSERT_TRUE(
        runUntil([&] { return !peer.said().resets().empty() || !peer.said().goAways().empty(); },
                 kExchangeLimit));
    std::optional<http::Result<std::string>> all;
    asio::co_spawn(
        io,
        [&]() -> runtime::Task<void> { all = co_await http::readAll(*held.back().result->body); },
        asio::detached);
    ASSERT_TRUE(runUntil([&] { return all.has_value(); }, kExchangeLimit));
    ASSERT_FALSE(*all);
    EXPECT_EQ(all->error().text, c.error);
  }
}

TEST_F(ClientH2Test, ServerThatAllowsNoStreamsFailsTheRequestAtOnce) {
  // SETTINGS_MAX_CONCURRENT_STREAMS 0 in the server's first SETTINGS. The request went out
  // before the client knew (or would wait for ever in the library's queue); the server refuses
  // it, or never answers it at all.
  using namespace frames;
  for (bool refuses : {true, false}) {
    SCOPED_TRACE(refuses ? "refused" : "ignored");
    transport.reset();
    RawH2Peer peer(ca.leaf("DNS:localhost"), [&](RawH2Conn& c, int) {
      c.send(settingsFrame({{kMaxConcurrentStreams, 0}}));
      while (uint32_t s = c.nextRequest())
        if (refuses) c.send(frame(kRstStream, kNone, s, u32(7)));  // REFUSED_STREAM
    });
    for (int i = 0; i < 2; ++i) {
      auto o = run(get(peer.url("/z")));
      EXPECT_EQ(o.sendError.value_or(""),
                "Get \"" + peer.url("/z") + "\": http2: the server allows no streams");
    }
    // Not sent again: each request tried one connection.
    EXPECT_EQ(peer.connections(), 2);
  }
}

}  // namespace

namespace {

TEST_F(ClientH2Test, RedirectOverHttp2DropsItsBodyAndIsFollowed) {
  // The redirect's own body is let go before the next hop: over HTTP/2 by closing its stream,
  // with the session serving the next hop.
  using namespace frames;
  for (std::string_view length : {"5", "70000"}) {
    SCOPED_TRACE(std::string("content-length ") + std::string(length));
    transport.reset();
    RawH2Peer peer(ca.leaf("DNS:localhost"), [&](RawH2Conn& c, int) {
      c.send(settingsFrame());
      if (uint32_t s = c.nextRequest()) {
        c.send(headers(
            s,
            {{":status", "302"}, {"location", "/next"}, {"content-length", std::string(length)}}));
        c.send(data(s, "moved"));
      }
      if (uint32_t s = c.nextRequest()) {
        c.send(headers(s, {{":status", "200"}, {"content-length", "6"}}));
        c.send(data(s, "landed", kEndStream));
      }
    });
    auto o = run(get(peer.url("/start")));
    EXPECT_EQ(o.sendError.value_or(""), "");
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "landed");
    EXPECT_EQ(peer.connections(), 1);
  }
}

}  // namespace
