// The server's front end in-process: a failing handler, closing after a refused or
// oversized request, dual-stack listening, and callers that must not hold up anyone else.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/server/response_writer.h"
#include "http/server/router.h"
#include "http/server/server.h"
#include "raw_client.h"
#include "runtime/executor_pool.h"
#include "runtime/task.h"
#include "server_fixture.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::RawClient;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeadBudget = 1052672;
constexpr size_t kMaxTrace = 65536;

class FrontEndTest : public testing_support::ServerFixture {
 protected:
  FrontEndTest() {
    behaviour_ = [](http::ResponseWriter& w, http::Request&) -> runtime::Task<void> {
      co_await w.write("ok");
    };
  }
};

uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void setSendTimeout(int fd, std::chrono::seconds t) {
  timeval tv{static_cast<time_t>(t.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Keeps the recursion from being folded into a loop or a tail call, so every level is a
// frame of its own in a stack trace.
[[gnu::noinline]] int nest(int depth, const std::function<void()>& atBottom) {
  static std::atomic<int> sink{0};
  if (depth == 0) {
    atBottom();
    return 0;
  }
  int r = nest(depth - 1, atBottom);
  sink.fetch_add(1, std::memory_order_relaxed);
  return r + 1;
}

// Suspends the calling coroutine and resumes it from inside `depth` nested calls, so that
// whatever the coroutine does next (and what its callers do when it throws) runs on a deep
// stack.
runtime::Task<void> resumeOnDeepStack(int depth) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(runtime::kUseTask), void()>(
      [ex, depth](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        asio::post(ex, [h, depth] { nest(depth, [h] { std::move (*h)(); }); });
      },
      runtime::kUseTask);
}

TEST_F(FrontEndTest, HandlerFailureIsLoggedWithABoundedTraceAndClosesWithoutReply) {
  struct Case {
    const char* name;
    int depth;        // 0: throw from the handler's own frame
    bool traceIsCut;  // the full trace would be longer than the cap
  };
  const std::vector<Case> cases = {
      {"shallow", 0, false},
      {"deep stack, trace longer than the cap", 3000, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int depth = tc.depth;
    behaviour_ = [depth](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
      if (req.path != "/boom") {
        co_await w.write("fine");
        co_return;
      }
      // Buffered reply bytes that were never passed to the connection must be dropped.
      co_await w.write("partial reply");
      if (depth > 0) co_await resumeOnDeepStack(depth);
      throw std::runtime_error("handler exploded");
    };

    testing::internal::CaptureStderr();
    std::string fromBad;
    uint16_t badPort = 0;
    {
      RawClient bad(port());
      ASSERT_TRUE(bad.connected());
      badPort = localPort(bad.fd());
      bad.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
      // The server logs before it closes, so the close means the line is written.
      fromBad = bad.readUntilClose(10s);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fromBad, "");

    std::smatch m;
    static const std::regex line(
        "^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: panic serving 127\\.0\\.0\\.1:(\\d+): "
        "handler exploded\n");
    ASSERT_TRUE(std::regex_search(log, m, line)) << log.substr(0, 300);
    EXPECT_EQ(m[1].str(), std::to_string(badPort));
    std::string trace = log.substr(static_cast<size_t>(m.length(0)));
    // The logger ends a line that does not end with a line feed; that one is not trace.
    if (!trace.empty() && trace.back() == '\n') trace.pop_back();
    EXPECT_FALSE(trace.empty());
    EXPECT_LE(trace.size(), kMaxTrace);
    if (tc.traceIsCut) {
      // Proof that the deep case really reached the cap rather than fitting under it.
      EXPECT_GE(trace.size(), kMaxTrace - 200);
    }
    EXPECT_EQ(log.find("http: panic serving", static_cast<size_t>(m.length(0))), std::string::npos)
        << "more than one line";

    RawClient good(port());
    good.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = good.readReply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nfine")) << reply;
  }
}

// What the caller sees of the close after its reply: when the reply's end of file arrived
// and when, after it, a send first failed (one byte every 20 ms).
struct CloseObservation {
  std::string reply;
  bool eof = false;
  bool sendFailed = false;
  std::chrono::milliseconds eofToSendFailure{0};
};

CloseObservation observeClose(RawClient& c) {
  CloseObservation o;
  o.reply = c.readUntilClose(5s);
  // readUntilClose also stops at its time limit: tell the two apart.
  pollfd p{c.fd(), POLLIN, 0};
  char b;
  o.eof = ::poll(&p, 1, 0) == 1 && ::recv(c.fd(), &b, 1, MSG_DONTWAIT) == 0;
  auto eofAt = Clock::now();
  auto deadline = eofAt + 3s;
  while (Clock::now() < deadline) {
    if (::send(c.fd(), "x", 1, MSG_NOSIGNAL) < 0) {
      o.sendFailed = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  o.eofToSendFailure = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - eofAt);
  return o;
}

TEST_F(FrontEndTest, LingeringCloseAfter431AndUnreadBodiesImmediateCloseOtherwise) {
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    bool lingers;
  };
  std::string overBudget =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kHeadBudget + 64, 'a');
  std::string unreadLength =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'b');
  // One chunk larger than what the server drops to keep the connection; no last chunk.
  std::string unreadChunked =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n50000\r\n" +
      std::string(300000, 'c');
  const std::vector<Case> cases = {
      {"head over budget", overBudget, "HTTP/1.1 431 Request Header Fields Too Large", true},
      {"unread body of known length", unreadLength, "HTTP/1.1 200 OK", true},
      {"unread chunked body", unreadChunked, "HTTP/1.1 200 OK", true},
      {"malformed head", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port());
    setSendTimeout(c.fd(), 5s);
    ASSERT_TRUE(c.send(tc.request));
    CloseObservation o = observeClose(c);
    ASSERT_TRUE(o.reply.starts_with(tc.statusLine)) << o.reply.substr(0, 200);
    if (tc.statusLine.starts_with("HTTP/1.1 200")) {
      EXPECT_EQ(RawClient::header(o.reply, "Connection"), "close");
    }
    // The sending direction is shut at once, in both kinds of close.
    ASSERT_TRUE(o.eof) << "no end of file within 5 s";
    ASSERT_TRUE(o.sendFailed) << "still accepting bytes 3 s after the end of file";
    if (tc.lingers) {
      // About 500 ms during which the caller's bytes are still taken, then the full close.
      EXPECT_GE(o.eofToSendFailure, 300ms);
      EXPECT_LE(o.eofToSendFailure, 900ms);
    } else {
      EXPECT_LT(o.eofToSendFailure, 300ms);
    }
  }
}

TEST_F(FrontEndTest, IPv4AndIPv6CallersShareOneSocket) {
  behaviour_ = [](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
    co_await w.write(req.remoteAddr);
  };
  {
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0) GTEST_SKIP() << "no IPv6 on this host";
    ::close(probe);
  }
  struct Case {
    const char* connectTo;
    const char* shownHost;
  };
  for (const Case& tc : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "[::1]"},
                         Case{"::ffff:127.0.0.1", "127.0.0.1"}}) {
    SCOPED_TRACE(tc.connectTo);
    RawClient c(port(), tc.connectTo);
    ASSERT_TRUE(c.connected());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = c.readReply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + std::string(tc.shownHost) + ":" +
                                std::to_string(localPort(c.fd()))))
        << reply;
  }
}

TEST_F(FrontEndTest, StalledCallersHoldUpNoOne) {
  constexpr size_t kHugeReply = 64 << 20;
  behaviour_ = [](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
    if (req.path == "/huge") {
      // More than the socket buffers hold: the server waits on a caller who never reads.
      std::string block(1 << 20, 'h');
      for (size_t sent = 0; sent < kHugeReply; sent += block.size()) co_await w.write(block);
    } else if (req.path == "/slow") {
      runtime::SteadyTimer t(co_await asio::this_coro::executor, 2s);
      co_await t.async_wait(runtime::kUseTask);
      co_await w.write("slow done");
    } else {
      co_await w.write("ok");
    }
  };

  RawClient silent(port());  // connects and never sends a byte
  RawClient halfHead(port());
  halfHead.send("GET / HTTP/1.1\r\nHost: x\r\nX-Part");
  RawClient nonReader(port());
  nonReader.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient slow(port());
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient halfClosed(port());
  halfClosed.send("GET /after-half-close HTTP/1.1\r\nHost: x\r\n\r\n");
  ::shutdown(halfClosed.fd(), SHUT_WR);
  std::this_thread::sleep_for(100ms);  // let the server take all of them up

  // Spread over the executors by the kernel, some of these share one with a stalled caller.
  auto start = Clock::now();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    RawClient c(port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = c.readReply(false, 1s);
    EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply.substr(0, 200);
  }
  // Well inside the slow handler's 2 s: nobody waited for it.
  EXPECT_LT(Clock::now() - start, 1500ms);

  // A caller that half-closed after a complete request still gets its whole reply.
  std::string afterHalfClose = halfClosed.readUntilClose(2s);
  EXPECT_TRUE(afterHalfClose.starts_with("HTTP/1.1 200 OK\r\n")) << afterHalfClose;
  EXPECT_TRUE(afterHalfClose.ends_with("\r\n\r\nok")) << afterHalfClose;

  std::string slowReply = slow.readReply(false, 5s);
  EXPECT_TRUE(slowReply.ends_with("\r\n\r\nslow done")) << slowReply;
  // The stalled callers are still connected: nothing closed them to make progress.
  EXPECT_FALSE(silent.closedByPeer(100ms));
  EXPECT_FALSE(halfHead.closedByPeer(100ms));
}

TEST_F(FrontEndTest, ABusyThreadDoesNotStopTheOthersAccepting) {
  // The kernel spreads callers over the executors' listening sockets by their addresses and
  // ports: of this many, some reach an executor other than the blocked one.
  constexpr int kCallers = 16;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(pool_.at(0), [released] { released.wait_for(10s); });

  std::vector<std::unique_ptr<RawClient>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(callers.back()->connected());
    callers.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::vector<bool> answered(kCallers, false);
  int whileBlocked = 0;
  for (int i = 0; i < kCallers; ++i) {
    answered[i] = callers[i]->readReply(false, 100ms).ends_with("\r\n\r\nok");
    whileBlocked += answered[i];
  }
  release.set_value();
  EXPECT_GT(whileBlocked, 0) << "no caller was served while one executor was busy";
  // The blocked executor's own callers waited in its queue and are served now.
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    if (!answered[i]) {
      EXPECT_TRUE(callers[i]->readReply(false, 2s).ends_with("\r\n\r\nok"));
    }
  }
}

TEST_F(FrontEndTest, APortHeldElsewhereCannotBeListenedOn) {
  // Holders that let others share the port included: a second server must fail, not take
  // part of the callers.
  auto shareable = [](uint16_t p) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(p);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
  };
  int held = shareable(0);
  uint16_t heldPort = localPort(held);
  for (uint16_t taken : {port(), heldPort}) {
    SCOPED_TRACE(taken);
    runtime::ExecutorPool otherPool(2);
    http::Server other(otherPool, router_);
    auto listening = other.listen(taken);
    ASSERT_FALSE(listening);
    EXPECT_EQ(listening.error().text,
              "listen tcp :" + std::to_string(taken) + ": bind: address already in use");
  }
  ::close(held);
}

}  // namespace
