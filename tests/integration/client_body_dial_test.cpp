// The client's request body handling against scripted peers (the first-byte probe of GET-like
// methods, the wait for "100 Continue", a reply that arrives before the body is written) and
// the dial schedule, driven by connection attempts the test controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>

#include "http/client/dialer.h"
#include "runtime/task.h"
#include "tests/integration/client_fixture.h"

namespace {

using namespace testing_client;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// Whole milliseconds, cut off towards zero; negative when `to` lies before `from`.
[[maybe_unused]] long msBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A body stream whose first read waits `delay` on a timer, then fails with `failure` (when
// set) or yields `pieces` one per read. Records when its first read began, when its first
// bytes were handed out and whether the client closed it.
class DelayedBody final : public http::Body {
 public:
  DelayedBody(std::chrono::milliseconds delay, std::vector<std::string> pieces,
              std::optional<std::string> failure = {})
      : delay_(delay), pieces_(std::move(pieces)), failure_(std::move(failure)) {}

  // The first read passes the delay and goes straight on to hand out a piece in the same call. The
  // failure is reported by that first read alone: a caller that reads on after it gets the pieces.
  runtime::Task<http::Result<std::string_view>> read() override {
    if (closed_) co_return http::makeError(std::string(http::kReadOnClosedBody));
    if (!waited_) {
      waited_ = true;
      firstReadBegan = true;
      if (delay_ > 0ms) {
        runtime::SteadyTimer t(co_await asio::this_coro::executor, delay_);
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(runtime::kUseTask, ec));
      }
      if (failure_) co_return http::makeError(*failure_);
    }
    // An empty view marks the end, and every later read returns it again. With no pieces the very
    // first read ends here, so firstBytesAt stays unset.
    if (next_ == pieces_.size()) co_return std::string_view{};
    if (next_ == 0) firstBytesAt = Clock::now();
    // The view points into pieces_, which is not changed after construction, so it holds for as
    // long as this object lives.
    co_return std::string_view(pieces_[next_++]);
  }
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }

  std::optional<Clock::time_point> firstBytesAt;
  // Atomic because a peer's script polls it while the client is reading the body.
  std::atomic<bool> firstReadBegan{false};

 private:
  std::chrono::milliseconds delay_;
  std::vector<std::string> pieces_;
  std::optional<std::string> failure_;
  size_t next_ = 0;
  bool waited_ = false;
  bool closed_ = false;
};

// A large body stream of `total` bytes handed out in pieces at once.
class LargeBody final : public http::Body {
 public:
  explicit LargeBody(size_t total) : left_(total), piece_(kPiece, 'b') {}
  runtime::Task<http::Result<std::string_view>> read() override {
    if (closed_) co_return http::makeError(std::string(http::kReadOnClosedBody));
    // Each read hands out the same buffer again, so a huge body costs only one piece of memory.
    // For 32 MiB that makes 512 reads of 64 KiB; then left_ is 0, n is 0 and the empty view is the
    // end.
    size_t n = std::min(left_, piece_.size());
    left_ -= n;
    co_return std::string_view(piece_.data(), n);
  }
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }
  // True as soon as the last bytes are handed out, even before the read that reports the end.
  bool exhausted() const { return left_ == 0; }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  size_t left_;
  std::string piece_;
  bool closed_ = false;
};

// "Get", "Propfind", ...: the method as failure texts name it.
std::string operationWord(std::string m) {
  // Starts at 1 to leave the first letter as it is; an empty string passes through unchanged. The
  // cast is needed because tolower is undefined for negative values of char.
  for (size_t i = 1; i < m.size(); ++i)
    m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

// The bytes after the head of a raw request.
std::string afterHead(const std::string& req) {
  // A head that is not complete gives an empty string too, so an empty result alone does not prove
  // that a head arrived. The 4 skips the blank line's "\r\n\r\n".
  size_t end = req.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : req.substr(end + 4);
}

// Adds nothing to the fixture; it only groups these tests under a suite name of their own.
class ClientBodyTest : public ClientFixture {};

// ---------------------------------------------------------------------------------------
// The first-byte probe of GET-like methods.

TEST_F(ClientBodyTest, ProbedMethodsFrameTheBodyByItsFirstRead) {
  // The probe's limit lies well between the two delays used below: a body with 0 ms is done long
  // before it, one with 300 ms is still pending when it runs out.
  clientSettings.bodyProbeTimeout = 50ms;
  constexpr auto kSlow = 300ms;
  enum class Kind { endsAtOnce, bytesAtOnce, slowBytes, failsAtOnce, failsSlowly };
  struct Case {
    const char* name;
    Kind kind;
  };
  const std::vector<Case> kinds = {
      {"stream ends at once: no body, no framing", Kind::endsAtOnce},
      {"bytes at once: chunked", Kind::bytesAtOnce},
      {"first read slower than the probe: head first, then the bytes", Kind::slowBytes},
      {"first read fails at once: the send fails, nothing written", Kind::failsAtOnce},
      {"first read fails after the probe: the send fails after the head", Kind::failsSlowly},
  };
  const std::string failure = "caller's body broke";
  for (const std::string method : {"GET", "HEAD", "DELETE", "OPTIONS", "PROPFIND", "SEARCH"}) {
    for (const auto& c : kinds) {
      SCOPED_TRACE(method + ": " + c.name);
      transport.reset();
      // Declared ahead of the peer, whose script writes to it by reference, so that it is
      // destroyed after the peer.
      std::optional<Clock::time_point> headSeen;
      ScriptedPeer peer([&](PeerConn& conn) {
        // The head is timed on its own, before the script reads on for the rest of the request;
        // the slow case compares this time with that of the body's first bytes.
        if (!conn.readUntil("\r\n\r\n")) return;
        headSeen = Clock::now();
        if (conn.readRequest().empty()) return;
        conn.send(kNoContent);
        conn.waitForEof(ScriptedPeer::kReadLimit);
      });
      const bool slow = c.kind == Kind::slowBytes || c.kind == Kind::failsSlowly;
      const bool fails = c.kind == Kind::failsAtOnce || c.kind == Kind::failsSlowly;
      // The failing kinds carry "abc" as well. DelayedBody fails before it hands out a piece, so
      // "abc" on the wire would mean that the client read on after the failure.
      auto body = std::make_shared<DelayedBody>(
          slow ? kSlow : 0ms,
          c.kind == Kind::endsAtOnce ? std::vector<std::string>{} : std::vector<std::string>{"abc"},
          fails ? std::optional<std::string>(failure) : std::nullopt);
      Outcome o = run({method, peer.url(), {}, body});
      EXPECT_TRUE(body->closed()) << "the client must close the body it was given";
      if (fails) {
        // The error names the method, the quoted URL and the body's own failure text, as in:
        // Propfind "<url>": caller's body broke.
        EXPECT_EQ(o.sendError.value_or("<no send error>"),
                  operationWord(method) + " \"" + peer.url() + "\": " + failure);
        if (c.kind == Kind::failsAtOnce) {
          EXPECT_EQ(peer.allReceived(), "") << "nothing of a request that failed before its head";
        } else {
          ASSERT_TRUE(peer.waitForAccepted(1));
          // The send can fail before the peer has taken in the head, so the test lets the peer's
          // script end before it looks at what arrived.
          ASSERT_TRUE(runUntil([&] { return peer.finished() == 1; }, 3000ms));
          const std::string got = peer.allReceived();
          EXPECT_TRUE(hasLine(got, "Transfer-Encoding: chunked")) << got;
          // Not even the closing "0" chunk may follow the head: it would tell the backend that the
          // broken body was complete.
          EXPECT_EQ(afterHead(got), "") << got;
        }
        // A connection left in the middle of a request cannot carry another one, so it must not be
        // in the pool.
        EXPECT_EQ(pool().idleCount(), 0u);
        continue;
      }
      ASSERT_FALSE(o.sendError) << *o.sendError;
      EXPECT_EQ(o.status, 200);
      const std::string got = peer.allReceived();
      if (c.kind == Kind::endsAtOnce) {
        // The end was known before the head was written, so the head can leave out both fields
        // instead of announcing an empty body.
        EXPECT_FALSE(hasField(got, "Transfer-Encoding")) << got;
        EXPECT_FALSE(hasField(got, "Content-Length")) << got;
        EXPECT_EQ(afterHead(got), "") << got;
      } else {
        EXPECT_TRUE(hasLine(got, "Transfer-Encoding: chunked")) << got;
        // One chunk of size 3 with its data, then the chunk of size 0 and the blank line that end
        // the body.
        EXPECT_EQ(afterHead(got), "3\r\nabc\r\n0\r\n\r\n") << got;
      }
      if (c.kind == Kind::slowBytes) {
        // Both times come from the steady clock and can be compared. The head is due after about
        // 50 ms, when the probe gives up, and the bytes after about 300 ms.
        ASSERT_TRUE(headSeen && body->firstBytesAt);
        EXPECT_LT(*headSeen, *body->firstBytesAt) << "the head must not wait for the first byte";
      }
    }
  }
}

// The probe waits for its outcome, not for its time limit: a first read that is done at once
// (bytes, or the end) lets the request go at once.
TEST_F(ClientBodyTest, ProbeEndsAsSoonAsTheFirstReadIsDone) {
  clientSettings.bodyProbeTimeout = std::chrono::hours(1);  // far beyond what an exchange may take
  for (const std::string method : {"GET", "DELETE", "OPTIONS"}) {
    for (const bool hasBytes : {true, false}) {
      SCOPED_TRACE(method + (hasBytes ? ": bytes at hand" : ": end at hand"));
      transport.reset();
      ScriptedPeer peer(answering([](const std::string&) { return kNoContent; }));
      auto body = std::make_shared<PiecesBody>(hasBytes ? std::vector<std::string>{"abc"}
                                                        : std::vector<std::string>{});
      Outcome o = run({method, peer.url(), {}, body});
      // With a limit of one hour, a client that sat out the probe could not finish within the run,
      // so this check comes before the others.
      ASSERT_TRUE(o.finished) << "the request waited for the probe's time limit";
      ASSERT_FALSE(o.sendError) << *o.sendError;
      EXPECT_EQ(afterHead(peer.allReceived()), hasBytes ? "3\r\nabc\r\n0\r\n\r\n" : "");
    }
  }
}

// A probe that waited looks at its connection again: one that the backend spoke on meanwhile
// (here an unasked 408 while the body's first read was pending) is closed, and the request
// goes out whole on a new one.
TEST_F(ClientBodyTest, ProbeThatWaitedTakesANewConnectionForOneThatSpoke) {
  // The limit is shorter than the body's 400 ms delay, so the probe runs out with the first read
  // still pending, which leaves time for the 408 to arrive meanwhile.
  clientSettings.bodyProbeTimeout = 200ms;
  auto body = std::make_shared<DelayedBody>(400ms, std::vector<std::string>{"abc"});
  ScriptedPeer peer([&](PeerConn& conn) {
    if (conn.readRequest().empty()) return;
    if (conn.index() == 0) {
      // The first reply leaves a connection that can be reused. The script then waits for the
      // body's first read, so that the 408 falls inside the probe; the check for the end of the
      // stream keeps the loop from running on if the client closes instead.
      conn.send(lengthReply("first"));
      while (!body->firstReadBegan && !conn.eofSeen()) std::this_thread::sleep_for(1ms);
      conn.send("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n");
    } else {
      conn.send(lengthReply("second"));
    }
    conn.waitForEof(ScriptedPeer::kReadLimit);
  });
  // This exchange only puts connection 0 into the pool, for the probed request to pick up.
  ASSERT_EQ(run({"GET", peer.url(), {}, nullptr}).body, "first");
  Outcome o = run({"GET", peer.url(), {}, body});
  ASSERT_FALSE(o.sendError) << *o.sendError;
  EXPECT_EQ(o.body, "second");
  // Must hold before the indexing below, which needs an entry for each of the two connections.
  ASSERT_EQ(peer.accepted(), 2u);
  const std::vector<std::string> got = peer.received();
  // The search starts at 1 to pass over the "GET" that opens the first request; another one would
  // belong to a second request.
  EXPECT_EQ(got[0].find("GET", 1), std::string::npos)
      << "a second request on the first: " << got[0];
  // The piece that was read for the probe must not be lost in the change of connection: the new
  // one gets the whole body.
  EXPECT_EQ(afterHead(got[1]), "3\r\nabc\r\n0\r\n\r\n") << got[1];
  EXPECT_TRUE(body->closed());
}

// The body ends on its first read, the case in which a probed method sends no framing at all. POST
// must still announce a chunked body and send the closing chunk alone.
TEST_F(ClientBodyTest, PostIsNeverProbed) {
  ScriptedPeer peer(answering([](const std::string&) { return kNoContent; }));
  auto body = std::make_shared<PiecesBody>(std::vector<std::string>{});
  Outcome o = run({"POST", peer.url(), {}, body});
  ASSERT_FALSE(o.sendError) << *o.sendError;
  const std::string got = peer.allReceived();
  EXPECT_TRUE(hasLine(got, "Transfer-Encoding: chunked")) << got;
  EXPECT_EQ(afterHead(got), "0\r\n\r\n") << got;
  EXPECT_TRUE(body->closed());
}

// ---------------------------------------------------------------------------------------
// Waiting for "100 Continue" before the body.

TEST_F(ClientBodyTest, ExpectContinueHoldsTheBodyUntilTheBackendAgrees) {
  // Far below the 2000 ms continueTimeout of the two cases that use it, so body bytes seen in this
  // time cannot be due to the client's wait running out.
  constexpr auto kQuiet = 150ms;  // how long the peer listens for body bytes it must not get
  enum class Answer { continues, finalFirst, silent };
  struct Case {
    const char* name;
    Answer answer;
    std::chrono::milliseconds continueTimeout;
  };
  const std::vector<Case> cases = {
      {"100 Continue, then the body", Answer::continues, 2000ms},
      {"final reply first: no body, connection not kept", Answer::finalFirst, 2000ms},
      {"no answer within the wait: the body goes anyway", Answer::silent, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clientSettings.continueTimeout = c.continueTimeout;
    transport.reset();
    // The script needs the peer it runs in, which is still under construction when the lambda is
    // made. The pointer is set afterwards, and the script spins until it is there.
    std::atomic<ScriptedPeer*> self{nullptr};
    std::string beforeAnswer;  // what the peer had received when it answered
    std::optional<Clock::time_point> headSeen, bodySeen;
    bool sawEof = false;
    ScriptedPeer peer([&](PeerConn& conn) {
      while (!self) std::this_thread::sleep_for(1ms);
      if (!conn.readUntil("\r\n\r\n")) return;
      headSeen = Clock::now();
      // The silent peer sends nothing after the head and only notes when "hello" comes, so the gap
      // between the two times shows how long the client held the body back.
      if (c.answer == Answer::silent) {
        if (!conn.readUntil("hello")) return;
        bodySeen = Clock::now();
      } else {
        conn.waitForEof(kQuiet);  // collects anything sent too early
        // A snapshot of this connection's bytes from before any answer goes out; the continue case
        // checks that it ends with the head.
        beforeAnswer = self.load()->received()[conn.index()];
      }
      if (c.answer == Answer::finalFirst) {
        conn.send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno");
        // Waiting here lets the peer see both a close and any body bytes that wrongly follow the
        // final reply.
        sawEof = conn.waitForEof(ScriptedPeer::kReadLimit);
        return;
      }
      if (c.answer == Answer::continues) conn.send("HTTP/1.1 100 Continue\r\n\r\n");
      if (conn.readRequest().empty()) return;
      conn.send(lengthReply("ok"));
      conn.waitForEof(ScriptedPeer::kReadLimit);
    });
    self = &peer;
    auto body = std::make_shared<PiecesBody>(std::vector<std::string>{"hello"});
    Outcome o = run({"POST", peer.url(), {{"Expect", "100-continue"}}, body});
    ASSERT_FALSE(o.sendError) << *o.sendError;
    EXPECT_TRUE(body->closed());
    const std::string got = peer.allReceived();
    EXPECT_TRUE(hasLine(got, "Expect: 100-continue")) << got;
    switch (c.answer) {
      case Answer::continues:
        EXPECT_EQ(afterHead(beforeAnswer), "") << "body bytes before 100 Continue";
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, "ok");
        EXPECT_EQ(afterHead(got), "5\r\nhello\r\n0\r\n\r\n");
        // The exchange ran to its proper end on both sides, so the connection goes back to the
        // pool.
        EXPECT_EQ(pool().idleCount(), 1u);
        break;
      case Answer::finalFirst:
        EXPECT_EQ(o.status, 417);
        EXPECT_EQ(o.body, "no");
        // sawEof is written by the script, so it is read only after the script has finished.
        EXPECT_TRUE(runUntil([&] { return peer.finished() == 1; }, 3000ms));
        EXPECT_TRUE(sawEof) << "the connection must be closed, not kept";
        EXPECT_EQ(afterHead(got), "") << "no body after a final reply";
        EXPECT_EQ(pool().idleCount(), 0u);
        break;
      case Answer::silent:
        EXPECT_EQ(o.status, 200);
        ASSERT_TRUE(headSeen && bodySeen);
        // The client waits 100 ms, but the peer starts counting only when it sees the head, a
        // little later than the client does. The bound of 80 allows for that shift.
        EXPECT_GE(msBetween(*headSeen, *bodySeen), 80) << "the body must wait for the go-ahead";
        EXPECT_LT(msBetween(*headSeen, *bodySeen), 1000);
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------
// A backend that answers before it has read the body.

TEST_F(ClientBodyTest, ReplyBeforeTheBodyEndsTheBodyAndTheConnection) {
  // Twice the 1000 ms the client is given below: a client that needed the peer to read on before
  // it took the reply would miss that bound.
  constexpr auto kPeerPatience = 2000ms;  // the peer reads nothing more for this long
  struct Case {
    const char* name;
    std::string method;
    // A factory and not a body, because a body can be read only once and should be made fresh when
    // its case runs.
    std::function<std::shared_ptr<http::Body>()> makeBody;
  };
  const std::vector<Case> cases = {
      {"a large body the backend never reads", "POST",
       [] { return std::make_shared<LargeBody>(size_t{32} << 20); }},
      {"a probed body whose first byte is late", "GET",
       [] { return std::make_shared<DelayedBody>(5000ms, std::vector<std::string>{"late"}); }},
  };
  // Matters for the GET case: its head goes out after 50 ms while the first byte is still almost 5
  // s away, so the 401 meets a body that is pending.
  clientSettings.bodyProbeTimeout = 50ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.reset();
    bool sawEof = false;
    ScriptedPeer peer([&](PeerConn& conn) {
      if (!conn.readUntil("\r\n\r\n")) return;
      conn.send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\ndenied");
      conn.stall(kPeerPatience);
      sawEof = conn.waitForEof(ScriptedPeer::kReadLimit);
    });
    auto body = c.makeBody();
    auto start = Clock::now();
    Outcome o = run({c.method, peer.url(), {}, body});
    EXPECT_LT(msBetween(start, Clock::now()), 1000) << "the reply must not wait for the body";
    ASSERT_FALSE(o.sendError) << *o.sendError;
    EXPECT_EQ(o.status, 401);
    EXPECT_EQ(o.body, "denied");
    // The type tells the cases apart. For the large body it also matters that bytes were left
    // over: 32 MiB is far more than socket buffers usually take up, so the client cannot have
    // written it all to a peer that does not read.
    if (auto* large = dynamic_cast<LargeBody*>(body.get())) {
      EXPECT_TRUE(large->closed());
      EXPECT_FALSE(large->exhausted()) << "the body should have been cut short";
    } else {
      // The cast relies on the table making only these two body types; a case with a third needs a
      // branch of its own.
      EXPECT_TRUE(static_cast<DelayedBody*>(body.get())->closed());
    }
    EXPECT_EQ(pool().idleCount(), 0u);
    // The script stalls for 2000 ms before it even looks for the close, so the limit has to be
    // longer than that.
    EXPECT_TRUE(runUntil([&] { return peer.finished() == 1; }, 2 * kPeerPatience));
    EXPECT_TRUE(sawEof) << "the connection must be closed, not kept";
  }
}

TEST_F(ClientBodyTest, EarlyReplyKeepsTheConnectionWhenTheBackendReadsTheRest) {
  // The backend answers on the head alone, then reads the body to its end and serves the
  // next request on the same connection.
  std::mutex mu;
  // Written by the peer's script and read by the test, both under `mu`.
  std::string firstRequest;
  ScriptedPeer peer([&](PeerConn& conn) {
    if (!conn.readUntil("\r\n\r\n")) return;
    conn.send(lengthReply("early"));
    std::string got = conn.readRequest();
    {
      std::lock_guard lock(mu);
      firstRequest = got;
    }
    // Reached only after the first request was read to its end, so the second request on this
    // connection starts at a clean boundary.
    if (conn.readRequest().empty()) return;
    conn.send(lengthReply("second"));
  });
  // The 20 ms delay gives the peer time to answer on the head before the first piece is available.
  auto body = std::make_shared<DelayedBody>(20ms, std::vector<std::string>{"hello"});
  Outcome first = run({"POST", peer.url(), {}, body});
  ASSERT_FALSE(first.sendError) << *first.sendError;
  EXPECT_EQ(first.body, "early");
  EXPECT_TRUE(body->closed());
  Outcome second = run({"GET", peer.url(), {}, nullptr});
  ASSERT_FALSE(second.sendError) << *second.sendError;
  EXPECT_EQ(second.body, "second");
  // One accepted connection for two requests shows that the early reply did not cost the first one
  // its connection.
  EXPECT_EQ(peer.accepted(), 1u);
  // firstRequest is already stored by now: the script fills it in before it sends the second
  // reply, which the test has received.
  std::lock_guard lock(mu);
  EXPECT_NE(firstRequest.find("\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), std::string::npos)
      << "the whole body must still go out: " << firstRequest;
}

// ---------------------------------------------------------------------------------------
// The dial schedule, with connection attempts that the test scripts.

class DialScheduleTest : public ::testing::Test {
 protected:
  // How one scripted attempt goes: it waits `delay`, then connects or fails.
  struct Script {
    Clock::duration delay;
    bool succeeds;
  };
  struct AttemptRecord {
    std::string address;
    long startMs;  // after the dial began
    // The time limit that the dialer passed to the connector for this attempt.
    long limitMs;
    // Set when the attempt's timer is cancelled, which means the dial gave it up; an attempt that
    // failed by itself stays false.
    bool abandoned = false;
  };

  DialScheduleTest() {
    // The expected times in the tests below are worked out from these three values, so a change
    // here changes them too.
    settings.timeout = 1000ms;
    settings.minAttempt = 100ms;
    settings.fallbackDelay = 60ms;
  }

  static tcp::endpoint ep(const std::string& address) {
    return {asio::ip::make_address(address), 80};
  }

  // Dials `addrs`; each attempt ends as `scripts` says for its address (a failure after
  // `limit` when no script is given, as a real attempt would time out).
  http::Result<http::Dialed> dial(const std::vector<std::string>& addrs,
                                  std::map<std::string, Script> scripts) {
    std::vector<tcp::endpoint> eps;
    for (const auto& a : addrs) eps.push_back(ep(a));
    // The single zero point: the deadline, the start of each attempt and elapsedMs are all
    // measured from it.
    begin = Clock::now();
    http::Connector connect =
        [this, scripts](tcp::endpoint e,
                        Clock::duration limit) -> runtime::Task<http::Result<runtime::TcpSocket>> {
      const std::string name = e.address().to_string();
      // An index and not a reference, as other attempts may be added while this one waits and the
      // vector may then move its elements.
      size_t index = attempts.size();
      attempts.push_back(
          {name, msBetween(begin, Clock::now()),
           static_cast<long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())});
      auto it = scripts.find(name);
      // The fallback waits out the whole limit and fails, like an address that does not answer.
      Script sc = it != scripts.end() ? it->second : Script{limit, false};
      runtime::SteadyTimer t(co_await asio::this_coro::executor, sc.delay);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(runtime::kUseTask, ec));
      // The wait ends with an error when it is cancelled, which is how an attempt learns that the
      // dial no longer wants it.
      if (ec) {
        attempts[index].abandoned = true;
        co_return http::makeError("abandoned " + name);
      }
      if (!sc.succeeds) co_return http::makeError("failed " + name);
      runtime::TcpSocket s(co_await asio::this_coro::executor);
      // No connection is made. Opening the socket is enough to give it an address family, which
      // the race test reads back from its local endpoint.
      s.open(e.protocol());
      co_return std::move(s);
    };
    // Empty until the dial completes. The coroutine is detached, so this is the only way its
    // result gets out.
    std::optional<http::Result<http::Dialed>> out;
    asio::co_spawn(
        io,
        [&]() -> runtime::Task<void> {
          out = co_await http::dialAddresses(io.get_executor(), eps, begin + settings.timeout,
                                             settings, connect);
        },
        asio::detached);
    // An io_context that ran out of work stays stopped, and a further run would return at once.
    // The restart is needed because a test may call dial several times on the same `io`.
    io.restart();
    // Returns as soon as no work is left, so elapsedMs below is the length of the dial and not 5
    // s, which is only the upper bound.
    io.run_for(5s);
    elapsedMs = msBetween(begin, Clock::now());
    io.restart();
    io.run_for(100ms);  // lets abandoned attempts finish
    if (!out) return http::makeError("<dial did not finish>");
    return std::move(*out);
  }

  // The addresses in the order their attempts started, since each attempt adds its record before
  // it first waits.
  std::vector<std::string> order() const {
    std::vector<std::string> v;
    for (const auto& a : attempts) v.push_back(a.address);
    return v;
  }

  static constexpr long kSlack = 30;  // ms of scheduling jitter allowed
  asio::io_context io;
  http::DialSettings settings;
  Clock::time_point begin;
  std::vector<AttemptRecord> attempts;
  long elapsedMs = 0;
};

TEST_F(DialScheduleTest, OneFamilyIsTriedInTurnWithSharesOfTheTimeLeft) {
  auto r =
      dial({"10.0.0.1", "10.0.0.2", "10.0.0.3"},
           {{"10.0.0.1", {50ms, false}}, {"10.0.0.2", {50ms, false}}, {"10.0.0.3", {20ms, true}}});
  ASSERT_TRUE(r) << r.error().text;
  // Has to stop the test when it fails: the loop below indexes expectedLimit, which has three
  // entries, by attempt.
  ASSERT_EQ(order(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  // Each starts when the one before has failed; each gets the time left over the addresses left.
  const long expectedLimit[] = {1000 / 3, 950 / 2, 900};
  // The first attempt fails at 50 ms, which leaves 950 ms for two addresses, 475 each. The second
  // fails at 100 ms and the last address gets all of the remaining 900. The starts are therefore
  // due at 0, 50 and 100 ms.
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(attempts[i].address);
    EXPECT_NEAR(attempts[i].startMs, static_cast<long>(i) * 50, kSlack);
    EXPECT_NEAR(attempts[i].limitMs, expectedLimit[i], kSlack);
  }
}

TEST_F(DialScheduleTest, AnAttemptGetsAtLeastTheMinimumButNeverMoreThanIsLeft) {
  // Every attempt runs out its limit: 250 ms over four addresses.
  settings.timeout = 250ms;
  // With no scripts each attempt uses up its limit, so the time left falls from 250 to 150, then
  // 50, then 0 ms.
  auto r = dial({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, {});
  ASSERT_FALSE(r);
  // The fourth address does not reach the connector and leaves no record. The error still names
  // it, in the dialer's own words and not in the "failed ..." form of the connector.
  ASSERT_EQ(order(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_NEAR(attempts[0].limitMs, 100, kSlack);  // 250/4 is below the minimum
  EXPECT_NEAR(attempts[1].limitMs, 100, kSlack);  // 150/3 likewise
  EXPECT_NEAR(attempts[2].limitMs, 50, kSlack);   // only 50 left
  // No time is left for the last address.
  EXPECT_EQ(r.error().text, "dial tcp 10.0.0.4:80: i/o timeout");
}

TEST_F(DialScheduleTest, BothFamiliesRaceFromTheFallbackDelay) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    std::map<std::string, Script> scripts;
    std::string winner;  // empty: every attempt fails
    std::string error;   // the failure text when all fail
    std::vector<std::string> order;
    // Counted from the first attempt; -1 when the other family must not start at all.
    long secondFamilyStartMs;  // when the other family's first attempt starts
    std::vector<std::string> abandoned;
  };
  const std::vector<Case> cases = {
      {"the other family starts after the delay and wins",
       {"10.0.0.1", "fd00::1"},
       {{"10.0.0.1", {500ms, false}}, {"fd00::1", {20ms, true}}},
       "fd00::1",
       "",
       {"10.0.0.1", "fd00::1"},
       60,
       {"10.0.0.1"}},
      {"the first family wins before the delay: no other attempt",
       {"fd00::1", "10.0.0.1"},
       {{"fd00::1", {20ms, true}}},
       "fd00::1",
       "",
       {"fd00::1"},
       -1,
       {}},
      {"the first family fails quickly: the other starts at once",
       {"10.0.0.1", "10.0.0.2", "fd00::1"},
       {{"10.0.0.1", {10ms, false}}, {"10.0.0.2", {10ms, false}}, {"fd00::1", {20ms, true}}},
       "fd00::1",
       "",
       {"10.0.0.1", "10.0.0.2", "fd00::1"},
       20,
       {}},
      {"the first family fails while the other is under way: that attempt goes on",
       {"10.0.0.1", "fd00::1"},
       {{"10.0.0.1", {100ms, false}}, {"fd00::1", {80ms, true}}},
       "fd00::1",
       "",
       {"10.0.0.1", "fd00::1"},
       60,
       {}},
      {"the other family fails while the first is under way: that attempt goes on",
       {"10.0.0.1", "fd00::1"},
       {{"10.0.0.1", {150ms, true}}, {"fd00::1", {10ms, false}}},
       "10.0.0.1",
       "",
       {"10.0.0.1", "fd00::1"},
       60,
       {}},
      {"all fail: the last failure's text",
       {"10.0.0.1", "fd00::1", "fd00::2"},
       {{"10.0.0.1", {200ms, false}}, {"fd00::1", {10ms, false}}, {"fd00::2", {10ms, false}}},
       "",
       "failed 10.0.0.1",
       {"10.0.0.1", "fd00::1", "fd00::2"},
       60,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture object, so the records of the case before have to go.
    attempts.clear();
    auto r = dial(c.addrs, c.scripts);
    EXPECT_EQ(order(), c.order);
    if (c.winner.empty()) {
      // A dial that connected has no error to read; the placeholder turns that into a plain
      // mismatch.
      EXPECT_EQ(r ? std::string("<connected>") : r.error().text, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      boost::system::error_code ec;
      EXPECT_EQ(r->socket.local_endpoint(ec).protocol(), ep(c.winner).protocol());
      EXPECT_EQ(r->remote, ep(c.winner)) << "the connection names the address it was opened to";
      // at() throws for an unknown address, so every case that names a winner must also script it.
      const auto& won = c.scripts.at(c.winner);
      long wonStart = -1;
      for (const auto& a : attempts)
        if (a.address == c.winner) wonStart = a.startMs;
      // The winner's start plus its scripted delay, for example 60 + 20 = 80 ms in the first case.
      // Waiting for the loser would show up here as 500.
      EXPECT_NEAR(
          elapsedMs,
          wonStart + std::chrono::duration_cast<std::chrono::milliseconds>(won.delay).count(),
          kSlack)
          << "the dial ends with the first success";
    }
    if (c.secondFamilyStartMs >= 0) {
      ASSERT_GE(attempts.size(), 2u);
      // The first attempt whose family differs from that of the first address given, whichever of
      // the two that is.
      auto other = std::find_if(attempts.begin(), attempts.end(), [&](const AttemptRecord& a) {
        return ep(a.address).protocol() != ep(c.addrs.front()).protocol();
      });
      ASSERT_NE(other, attempts.end());
      EXPECT_NEAR(other->startMs - attempts.front().startMs, c.secondFamilyStartMs, kSlack);
    }
    std::vector<std::string> abandoned;
    for (const auto& a : attempts)
      if (a.abandoned) abandoned.push_back(a.address);
    // An empty list is a check too: attempts that failed by themselves before the dial ended must
    // not count as given up.
    EXPECT_EQ(abandoned, c.abandoned);
  }
}

}  // namespace
