// The pool's hand-off between requests that need a connection and connections released.
#include "http/client/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/task.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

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
  void acquire(std::unique_ptr<http::BackendConn>& out) {
    asio::co_spawn(
        io,
        [&]() -> runtime::Task<void> {
          auto r = co_await pool.acquire(io.get_executor(), kKey, countingDial());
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

}  // namespace
