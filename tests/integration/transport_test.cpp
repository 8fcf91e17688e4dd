// The pool's hand-off between requests that need a connection and connections released.
#include "http/client/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <filesystem>
#include <functional>
#include <optional>

#include "http/client/dialer.h"
#include "http/client/route.h"
#include "runtime/task.h"
#include "tests/integration/scripted_peer.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kKey = "http|backend:80|";

http::PoolSettings shortIdle() {
  http::PoolSettings s;
  s.idleTimeout = std::chrono::milliseconds(100);
  return s;
}

class TransportTest : public ::testing::Test {
 protected:
  // A connected socket on `io`; its other end is kept open by the test.
  runtime::TcpSocket connectedSocket() {
    runtime::TcpSocket s(io);
    s.connect(listener.local_endpoint());
    peers.push_back(listener.accept());
    return s;
  }

  std::unique_ptr<http::BackendConn> connection() {
    return std::make_unique<http::BackendConn>(http::Stream(connectedSocket()), kKey);
  }

  // A dial that counts its calls and connects at once.
  http::Transport::DialFn countingDial() {
    return [this]() -> runtime::Task<http::Result<http::Stream>> {
      ++dials;
      co_return http::Stream(connectedSocket());
    };
  }

  // Starts acquire(); `out` receives the connection it gives.
  void acquire(std::unique_ptr<http::BackendConn>& out) { acquire(out, countingDial()); }
  void acquire(std::unique_ptr<http::BackendConn>& out, http::Transport::DialFn dial) {
    asio::co_spawn(
        io,
        [&out, dial = std::move(dial), this]() -> runtime::Task<void> {
          auto r = co_await pool.acquire(io.get_executor(), kKey, dial);
          if (r) out = std::move(*r);
        },
        asio::detached);
  }

  asio::io_context io;
  runtime::TcpAcceptor listener{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<runtime::TcpSocket> peers;
  // A short idle time, so that a connection left idle does not hold io.run() long.
  http::Transport pool{shortIdle()};
  int dials = 0;
};

TEST_F(TransportTest, ConnectionReleasedInTheSameTurnIsTakenWithoutADial) {
  auto released = connection();
  http::BackendConn* expected = released.get();
  std::unique_ptr<http::BackendConn> got;
  acquire(got);
  asio::post(io, [&] { pool.release(std::move(released)); });
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got.get(), expected);
  EXPECT_EQ(dials, 0);
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST_F(TransportTest, WithoutAReleaseTheRequestDials) {
  std::unique_ptr<http::BackendConn> got;
  acquire(got);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, kKey);
  EXPECT_EQ(dials, 1);
}

TEST_F(TransportTest, AConnectionIdleOnAnotherThreadIsLeftThereUnlessItSavesADial) {
  // A connection kept idle by another executor's thread (that executor need not run here).
  asio::io_context other;
  auto elsewhere = connection();
  http::BackendConn* expected = elsewhere.get();
  elsewhere->stream.moveTo(other.get_executor());
  pool.release(std::move(elsewhere));
  ASSERT_EQ(pool.idleCount(kKey), 1u);

  // A request here does not take it straight away: its own thread may release one soon.
  EXPECT_FALSE(pool.takeIdle(kKey, io.get_executor()));
  // None is released here: rather than open a connection, the request takes that one.
  std::unique_ptr<http::BackendConn> got;
  acquire(got);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got.get(), expected);
  EXPECT_EQ(dials, 0);
  EXPECT_TRUE(got->stream.socket().get_executor() == io.get_executor());
}

TEST_F(TransportTest, ATakeFindsWhatIsIdleOnItsThreadAndTakesFromAFullListElsewhere) {
  // Two connections idle on another executor's thread fill the list for the key.
  asio::io_context other;
  std::vector<http::BackendConn*> there;
  for (int i = 0; i < 2; ++i) {
    auto c = connection();
    c->stream.moveTo(other.get_executor());
    there.push_back(c.get());
    pool.release(std::move(c));
  }
  ASSERT_EQ(pool.idleCount(kKey), 2u);

  // From a full list a request here takes one at once, moved onto its executor.
  std::unique_ptr<http::BackendConn> moved = pool.takeIdle(kKey, io.get_executor());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved.get(), there[1]);  // the newest
  EXPECT_TRUE(moved->stream.socket().get_executor() == io.get_executor());
  // The list is no longer full: the other one stays where it is, for its own thread.
  EXPECT_FALSE(pool.takeIdle(kKey, io.get_executor()));
  std::unique_ptr<http::BackendConn> last = pool.takeIdle(kKey, other.get_executor());
  ASSERT_TRUE(last);
  EXPECT_EQ(last.get(), there[0]);

  // Given back here, in a list that is not full, the moved one is found here at once.
  pool.release(std::move(moved));
  ASSERT_EQ(pool.idleCount(kKey), 1u);
  std::unique_ptr<http::BackendConn> again = pool.takeIdle(kKey, io.get_executor());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.get(), there[1]);
  EXPECT_EQ(pool.idleCount(), 0u);
}

// How a dial under test went: whether it has started, and how it ended.
struct DialWatch {
  bool started = false;
  std::optional<std::string> ended;  // "connected", or the failure's text
};

http::Transport::DialFn watched(http::Transport::DialFn dial, DialWatch& w) {
  return [dial = std::move(dial), &w]() -> runtime::Task<http::Result<http::Stream>> {
    w.started = true;
    auto r = co_await dial();
    w.ended = r ? "connected" : r.error().text;
    co_return r;
  };
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Requests whose dial is still under way when a released connection serves them.
class OvertakenDialTest : public TransportTest {
 protected:
  OvertakenDialTest() {
    // No dial step ends by its own time limit while a test runs.
    settings.timeout = 60s;
    settings.tlsHandshakeTimeout = 60s;
  }

  // Releases `conn` once `underWay()` holds (looked at every millisecond, for a bounded
  // time).
  void releaseWhen(std::function<bool()> underWay, std::unique_ptr<http::BackendConn> conn) {
    asio::co_spawn(
        io,
        [this, underWay = std::move(underWay),
         c = std::move(conn)]() mutable -> runtime::Task<void> {
          runtime::SteadyTimer t(io);
          for (int i = 0; i < kLooks && !underWay(); ++i) {
            t.expires_after(1ms);
            co_await t.async_wait(runtime::kUseTask);
          }
          pool.release(std::move(c));
        },
        asio::detached);
  }

  // Runs the loop until nothing is left to do: no operation, timer or task of the dial. A
  // dial that went on would keep it running past the bound.
  bool runToTheEnd() {
    io.run_for(kRunBound);
    return io.stopped();
  }

  static constexpr int kLooks = 5000;
  static constexpr auto kRunBound = 10s;
  http::DialSettings settings;
};

// A listener whose accept queue is full: a connect to it stays unanswered (its SYNs are
// dropped) until it gives up.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Connections never accepted fill the queue (one fits with a backlog of 0; more are
    // made in case the kernel takes more).
    for (int i = 0; i < kFillers; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  static constexpr int kFillers = 4;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Whatever step the dial is in, the released connection serves the request and the dial is
// given up: its socket closes (a peer that accepted it sees the end at once), no operation
// or timer of it is left, and no descriptor.
TEST_F(OvertakenDialTest, ADialOvertakenByAReleaseIsGivenUpAtAnyStep) {
  // A peer that accepts and answers nothing: a TLS handshake, a SOCKS5 greeting or a CONNECT
  // sent to it waits for ever.
  std::atomic<int> sawEnd{0};
  testing_peer::ScriptedPeer silent([&](testing_peer::PeerConn& c) {
    if (c.waitForEof(5s)) ++sawEnd;
  });
  FullListener full;
  auto parse = [](const std::string& text) { return http::parseUrl(text).url; };
  size_t acceptedBefore = 0;  // by the silent peer, before the case at hand
  auto peerAccepted = [&] { return silent.accepted() > acceptedBefore; };

  // Both families tried at once, neither connecting.
  std::vector<std::string> abandoned;
  size_t attempts = 0;
  http::Connector neverConnects =
      [&](tcp::endpoint e,
          std::chrono::steady_clock::duration) -> runtime::Task<http::Result<runtime::TcpSocket>> {
    ++attempts;
    runtime::SteadyTimer t(co_await asio::this_coro::executor, 60s);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(runtime::kUseTask, ec));
    if (ec) abandoned.push_back(e.address().to_string());
    co_return http::makeError("no connection");
  };
  auto bothFamilies = [&]() -> runtime::Task<http::Result<http::Stream>> {
    settings.fallbackDelay = 1ms;
    std::vector<tcp::endpoint> eps = {{asio::ip::make_address("10.0.0.1"), 80},
                                      {asio::ip::make_address("fd00::1"), 80}};
    auto r = co_await http::dialAddresses(io.get_executor(), eps,
                                          std::chrono::steady_clock::now() + settings.timeout,
                                          settings, neverConnects);
    if (!r) co_return r.error();
    co_return http::Stream(std::move(r->socket), r->remote);
  };

  struct Case {
    std::string name;
    std::string url;
    http::ProxyConfig proxies;
    std::function<bool()> underWay;  // nullptr: as soon as the dial has started
    bool peerSeesEnd = false;
  };
  http::ProxyConfig socks, connectProxy;
  socks.httpProxy = parse("socks5://" + silent.hostPort());
  connectProxy.httpsProxy = parse("http://" + silent.hostPort());
  std::vector<Case> cases = {
      {"connecting", "http://127.0.0.1:" + std::to_string(full.port()) + "/", {}, nullptr},
      {"TLS handshake", "https://" + silent.hostPort() + "/", {}, peerAccepted, true},
      {"SOCKS5 greeting", "http://10.0.0.1/", socks, peerAccepted, true},
      {"CONNECT to a proxy", "https://10.0.0.1/", connectProxy, peerAccepted, true},
      {"both families racing", "", {}, [&] { return attempts == 2; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    io.restart();
    acceptedBefore = silent.accepted();
    int endsBefore = sawEnd;
    auto released = connection();
    http::BackendConn* expected = released.get();
    size_t fdsBefore = openDescriptors();

    DialWatch watch;
    const http::Url url = parse(c.url);
    auto route = c.url.empty() ? http::Result<http::Route>(http::makeError("none"))
                               : http::routeFor(c.proxies, url);
    http::Transport::DialFn dial = c.url.empty()
                                       ? http::Transport::DialFn(bothFamilies)
                                       : http::dialerFor(*route, io.get_executor(), settings);
    std::unique_ptr<http::BackendConn> got;
    acquire(got, watched(dial, watch));
    auto underWay = c.underWay ? c.underWay : [&] { return watch.started; };
    releaseWhen([&] { return watch.started && underWay(); }, std::move(released));
    EXPECT_TRUE(runToTheEnd()) << "the dial went on";
    EXPECT_EQ(got.get(), expected);
    ASSERT_TRUE(watch.ended);
    EXPECT_NE(*watch.ended, "connected");
    EXPECT_EQ(pool.idleCount(), 0u);
    if (c.peerSeesEnd) {
      for (int i = 0; i < kLooks && sawEnd == endsBefore; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(sawEnd, endsBefore + 1) << "the peer saw the dial's connection end";
      for (int i = 0; i < kLooks && silent.finished() < silent.accepted(); ++i)
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(openDescriptors(), fdsBefore);
  }
  EXPECT_EQ(abandoned, (std::vector<std::string>{"10.0.0.1", "fd00::1"}));
}

// Requests still in their turns are served before one that waits longer but dials already,
// whose dial then carries it; within each, the one waiting longest first.
TEST_F(OvertakenDialTest, ARequestInItsTurnsIsServedBeforeOneThatDials) {
  std::vector<std::unique_ptr<http::BackendConn>> released;
  std::vector<http::BackendConn*> expected;
  for (int i = 0; i < 3; ++i) {
    released.push_back(connection());
    expected.push_back(released.back().get());
  }
  DialWatch dialer;
  std::unique_ptr<http::BackendConn> gotDialer, gotFirst, gotSecond;
  acquire(gotDialer, watched(
                         [this]() -> runtime::Task<http::Result<http::Stream>> {
                           runtime::SteadyTimer t(io, 60s);
                           boost::system::error_code ec;
                           co_await t.async_wait(asio::redirect_error(runtime::kUseTask, ec));
                           co_return http::makeError("given up");
                         },
                         dialer));
  asio::co_spawn(
      io,
      [&]() -> runtime::Task<void> {
        runtime::SteadyTimer t(io);
        for (int i = 0; i < kLooks && !dialer.started; ++i) {
          t.expires_after(1ms);
          co_await t.async_wait(runtime::kUseTask);
        }
        acquire(gotFirst);
        acquire(gotSecond);
        co_await asio::post(io, runtime::kUseTask);  // both wait in their turns now
        pool.release(std::move(released[0]));
        pool.release(std::move(released[1]));
        co_await asio::post(io, runtime::kUseTask);
        pool.release(std::move(released[2]));
      },
      asio::detached);
  EXPECT_TRUE(runToTheEnd());
  EXPECT_EQ(gotFirst.get(), expected[0]);
  EXPECT_EQ(gotSecond.get(), expected[1]);
  EXPECT_EQ(gotDialer.get(), expected[2]);
  EXPECT_EQ(dials, 0);
  EXPECT_EQ(dialer.ended, "given up");
}

// Overtaken while another request for the key waits on its thread, a dial goes on and its
// connection serves that request; the dial of that one, overtaken in its turn with no one
// left waiting, is given up.
TEST_F(OvertakenDialTest, ADialGoesOnWhileAnotherRequestWaits) {
  // A dial that connects after `delay` unless it is given up first.
  auto slowDial = [this](std::chrono::milliseconds delay) -> http::Transport::DialFn {
    return [this, delay]() -> runtime::Task<http::Result<http::Stream>> {
      runtime::SteadyTimer t(io, delay);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(runtime::kUseTask, ec));
      if (ec) co_return http::makeError("given up");
      co_return http::Stream(connectedSocket());
    };
  };
  auto released = connection();
  http::BackendConn* expected = released.get();
  DialWatch first, second;
  std::unique_ptr<http::BackendConn> gotFirst, gotSecond;
  acquire(gotFirst, watched(slowDial(50ms), first));
  acquire(gotSecond, watched(slowDial(60s), second));
  releaseWhen([&] { return first.started && second.started; }, std::move(released));
  EXPECT_TRUE(runToTheEnd()) << "a dial went on";
  EXPECT_EQ(gotFirst.get(), expected) << "the request waiting longest is served first";
  ASSERT_TRUE(gotSecond);
  EXPECT_EQ(first.ended, "connected");
  EXPECT_EQ(second.ended, "given up");
  EXPECT_EQ(pool.idleCount(), 0u);
}

}  // namespace
